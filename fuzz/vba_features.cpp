// A hostile VBA project: the first byte picks the project's generation, word size and byte order,
// the rest is one module stream (and, read as a dir stream, the system-kind walk). Every read
// must stay inside its stream, and no column may be counted beyond what the instructions allow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "heuristics/DocFeatureExtractor.h"
#include "heuristics/VbaOpcodeTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const VbaOpcodeTables tables = [] {
    VbaOpcodeTables t;
    t.build();
    return t;
  }();
  const uint8_t flags = data[0];
  const bool vba5 = flags & 1, is64 = flags & 2, bigEndian = flags & 4;
  std::vector<uint8_t> dir = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(is64 ? 3 : 1), 0, 0, 0};
  std::vector<uint8_t> project = {0xCC, 0x61, 0, 0, 0, 0};
  const uint16_t version = vba5 ? 94 : 151;
  project[bigEndian ? 3 : 2] = static_cast<uint8_t>(version);
  std::vector<uint8_t> module(data + 1, data + size);
  DocFeatureExtractor::dirIs64Bit(module);
  const auto row = DocFeatureExtractor::extract(tables, {{"dir", dir}, {"_VBA_PROJECT", project}, {"Module1", module}});
  if (!row.empty() && row.size() != 264) __builtin_trap();
  return 0;
}
