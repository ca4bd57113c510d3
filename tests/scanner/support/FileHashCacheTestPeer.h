// Reaches into the file hash cache so the tests can move its clock by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "scanner/caches/FileHashCache.h"

class FileHashCacheTestPeer {
 public:
  // Replaces the clock (seconds since the epoch); an empty function restores time().
  static void setClock(FileHashCache& cache, std::function<int64_t()> clock) { cache.clock_ = std::move(clock); }
};
