// Reaches into the file hash cache so the tests can move its clock by hand, make its bounds
// (and its table's) small and hold its maintenance thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "foundation/MutexLocker.h"
#include "scanner/caches/FileHashCache.h"

class FileHashCacheTestPeer {
 public:
  // Replaces the clock (seconds since the epoch); an empty function restores time().
  static void setClock(FileHashCache& cache, std::function<int64_t()> clock) { cache.clock_ = std::move(clock); }

  // Bounds in bytes of the entries and of the marks of changed paths, before anything is stored.
  static void setBounds(FileHashCache& cache, size_t entries, size_t changed) {
    {
      MutexLocker entriesLock(&cache.entriesMutex_);
      cache.entriesBound_ = entries;
    }
    MutexLocker changedLock(&cache.changedMutex_);
    cache.changedBound_ = changed;
  }

  // The table's bound and what a trim keeps, in bytes of pages in use.
  static void setTableBound(FileHashCache& cache, int64_t bound, int64_t kept) {
    MutexLocker databaseLock(&cache.databaseMutex_);
    cache.tableBound_ = bound;
    cache.tableKept_ = kept;
  }

  // Ends the maintenance thread, as if it were busy for good: nothing makes room on its own.
  static void stopMaintenance(FileHashCache& cache) {
    {
      std::lock_guard<std::mutex> lock(cache.wakeMutex_);
      cache.stopRequested_ = true;
    }
    cache.wake_.notify_all();
    if (cache.thread_.joinable()) cache.thread_.join();
  }

  // What the maintenance thread does when memory is past the bound.
  static void relieveMemory(FileHashCache& cache) { cache.relieveMemory(); }
};
