// Any bytes a PDF parser accepts must give a feature row of 15 + names columns without reading
// outside the parsed objects, whatever their nesting. The bytes are parsed twice: in place, and
// read from a descriptor as a scan reads a file (only then is a stream's /Length checked against
// the file, and scripts paired with their sources).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "heuristics/PdfFeatureExtractor.h"
#include "parsers/PdfParser.h"
#include "support/MemoryFile.h"

namespace {

void checkRow(const PdfDocument& document, size_t size) {
  static const char* const kNames[] = {"/JS", "/JavaScript", "/OpenAction", "/AA", "/JS", "R", "obj"};
  ModelName names[7] = {};
  for (int i = 0; i < 7; ++i) std::strncpy(names[i].data(), kNames[i], 59);
  std::string header;
  const auto row = PdfFeatureExtractor::extract(document, static_cast<int32_t>(size), header, names, 7);
  if (row.size() != 22) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    PdfParser parser(1 << 20);
    PdfDocument document;
    parser.parse(data, size, document);
    checkRow(document, size);
  }
  const int fd = memoryFileOf(data, size, "pdf-features");
  if (fd < 0) return 0;
  PdfParser parser(1 << 20);
  PdfDocument document;
  parser.parseDescriptor(fd, document);
  checkRow(document, size);
  ::close(fd);
  return 0;
}
