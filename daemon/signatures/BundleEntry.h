#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signatures/BundleScrambler.h"

// One chunk of a bundle entry: where its stored (compressed, scrambled) bytes lie and the
// scramble state at that place, so that it can be read without what comes before it.
struct BundleChunk {
  int64_t offset = 0;
  uint32_t storedSize = 0;
  uint32_t rawSize = 0;
  BundleScrambleState state;
};

// One named entry of the entry table, in file order.
struct BundleEntry {
  std::string name;
  uint32_t size = 0;  // sum of the raw sizes
  std::vector<BundleChunk> chunks;
};
