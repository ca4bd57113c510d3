// Any bytes a PDF parser accepts must give a feature row of 15 + names columns without reading
// outside the parsed objects, whatever their nesting.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "heuristics/PdfFeatureExtractor.h"
#include "parsers/PdfParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PdfParser parser(1 << 20);
  PdfDocument document;
  parser.parse(data, size, document);
  static const char* const kNames[] = {"/JS", "/JavaScript", "/OpenAction", "/AA", "/JS", "R", "obj"};
  ModelName names[7] = {};
  for (int i = 0; i < 7; ++i) std::strncpy(names[i].data(), kNames[i], 59);
  std::string header;
  const auto row = PdfFeatureExtractor::extract(document, static_cast<int32_t>(size), header, names, 7);
  if (row.size() != 22) __builtin_trap();
  return 0;
}
