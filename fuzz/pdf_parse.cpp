// Hostile PDF images: parse, then decode every stream the way the PDF engine does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parsers/PdfParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PdfParser parser;
  PdfDocument document;
  parser.parse(data, size, document);
  size_t index = 0;
  while (PdfParser::findNextStream(document.objects, index)) {
    // The index is left on the stream just found, so stepping past it here is what moves the
    // search on.
    const PdfObject& object = document.objects[index++];
    // The first test keeps the subtraction from wrapping; adding offset and length instead could
    // overflow and let a bad range through to the copy below.
    if (object.dataOffset > size || object.dataLength > size - object.dataOffset) __builtin_trap();
    PdfObject chain;
    chain.filters = object.filters;
    chain.decodeParms = object.decodeParms;
    std::string bytes(reinterpret_cast<const char*>(data) + object.dataOffset, object.dataLength);
    std::string decoded;
    parser.decodeStream(bytes, decoded, chain);
  }
  return 0;
}
