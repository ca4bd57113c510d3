// Hostile PE images through the whole PE feature row: every group must fill exactly its region
// (no exception escapes) and read nothing outside the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/PeFeatureExtractor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PeFeatureExtractor extractor;
  PeParser pe;
  if (pe.Attach(data, size) != PeParser::kValid) return 0;
  // An exception here would end the process, which the fuzzer reports as a crash.
  const std::vector<std::int64_t> row = extractor.extract(pe);
  if (row.size() != 1750) __builtin_trap();
  // Disassembly slots hold a length of 1 to 15 or -1 when no instruction was recorded.
  for (std::size_t i = 691; i < 1691; i += 10)
    if (row[i] != -1 && (row[i] < 1 || row[i] > 15)) __builtin_trap();
  return 0;
}
