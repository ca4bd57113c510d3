// Feeds arbitrary text to the readers of the archive program's output: its listing and its
// extraction errors repeat names and values that the archive chose.
#include <cstdint>
#include <string>

#include "scanner/archives/SevenZipEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SevenZip::ListingParser listing;
  SevenZip::ExtractionErrors errors;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    listing.feed(line);
    errors.feed(line);
    start = end + 1;
  }
  // Totals saturate instead of wrapping.
  if (listing.listing().members > size) __builtin_trap();
  // What the extraction left out is told from what was read, whatever it held.
  if (errors.notWhole().size() > size + 1024) __builtin_trap();
  return 0;
}
