// Any bytes give a script feature row of 23 + names columns; the first two bytes pick the scan
// limit, so limits shorter than, equal to and beyond the text are all met.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "heuristics/ScriptFeatureExtractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t limit = data[0] | (uint32_t{data[1]} << 8);
  static const char* const kNames[] = {"eval", "function", "var", "eval", "0x41"};
  ModelName names[5] = {};
  for (int i = 0; i < 5; ++i) std::strncpy(names[i].data(), kNames[i], 59);
  std::string header;
  const auto row = ScriptFeatureExtractor::extract(data + 2, static_cast<uint32_t>(size - 2), limit, header, names, 5);
  if (row.size() != 28 || row[3] < 0 || row[3] > 1000) __builtin_trap();
  return 0;
}
