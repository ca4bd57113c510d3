#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "signatures/BundleEntry.h"

// A random-access reader of one entry, owned by its bundle. It keeps up to cacheLimit
// inflated chunks, dropping the one loaded first when full.
struct BundleEntryStream {
  struct CachedChunk {
    size_t index = 0;
    std::vector<uint8_t> data;
  };

  int64_t size = 0;
  int64_t position = 0;
  std::vector<BundleChunk> chunks;
  std::deque<CachedChunk> cache;
  // The bundle's sequential place when the stream was opened, put back when it is closed.
  int64_t savedOffset = 0;
  BundleScrambleState savedState;
  int32_t cacheLimit = 10;
  // Chunks inflated so far (to let callers see the cache at work).
  uint64_t chunkLoads = 0;
};
