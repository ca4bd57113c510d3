#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/BoundedReader.h"

// Scrambles or unscrambles (the same) the bytes in place with a one-byte key. Eight bytes at a
// time: index files run to tens of megabytes, and the default optimisation level does not widen
// a byte loop by itself.
inline void xorBytes(uint8_t* p, size_t size, uint8_t key) {
  const uint64_t wide = 0x0101010101010101ull * key;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= wide;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < size; ++i) p[i] ^= key;
}

// Reads a block stored XOR-scrambled from the file's current position to its end through
// loadBlock(BoundedReader&), then leaves the file positioned just after what the block used,
// so the next block can follow. Gives 1 on success, 0 otherwise.
template <typename LoadBlock>
int loadScrambledBlock(FILE* file, uint8_t key, LoadBlock&& loadBlock) {
  if (!file) return 0;
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < start || std::fseek(file, start, SEEK_SET) != 0) return 0;
  std::vector<uint8_t> rest(static_cast<size_t>(end - start));
  if (!rest.empty() && std::fread(rest.data(), 1, rest.size(), file) != rest.size()) return 0;
  xorBytes(rest.data(), rest.size(), key);
  BoundedReader reader(rest.data(), rest.size());
  if (!loadBlock(reader)) return 0;
  return std::fseek(file, start + static_cast<long>(reader.position()), SEEK_SET) == 0 ? 1 : 0;
}
