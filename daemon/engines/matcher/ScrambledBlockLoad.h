#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engines/BoundedReader.h"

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
  for (uint8_t& b : rest) b ^= key;
  BoundedReader reader(rest.data(), rest.size());
  if (!loadBlock(reader)) return 0;
  return std::fseek(file, start + static_cast<long>(reader.position()), SEEK_SET) == 0 ? 1 : 0;
}
