#pragma once

// For targets that build a fixed set on their first call: that call is made once before fuzzing
// starts, so the per-input time limit measures the input alone and never the building.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const uint8_t first = 0;
  return LLVMFuzzerTestOneInput(&first, 1);
}
