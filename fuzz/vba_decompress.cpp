// Hostile compressed VBA containers, as found in module and "dir" streams.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsers/VbaProjectExtractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> output, tail;
  VbaProjectExtractor::decompress(input, output);
  if (VbaProjectExtractor::findCompressedSource(input, tail)) VbaProjectExtractor::decompress(tail, output);
  return 0;
}
