// Script and command-line buffers are hostile and need not hold a NUL: the heuristics must read
// only the bytes they are given. The input is copied to an exact-size heap block so that any
// read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "units/ScriptContentHeuristics.h"
#include "scanner/core/DetectionList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t options = data[0] & 1;
  std::unique_ptr<char[]> text(new char[size - 1 ? size - 1 : 1]);
  if (size > 1) std::memcpy(text.get(), data + 1, size - 1);
  DetectionList list;
  ScriptContentHeuristics::check(text.get(), size - 1, list, options);
  if (list.size() > 1) abort();
  return 0;
}
