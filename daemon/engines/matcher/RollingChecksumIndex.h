#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "foundation/BoundedReader.h"
#include "engines/matcher/RollingHit.h"
#include "engines/matcher/RollingWindowEntry.h"

// Windows of 512, 1024 or 2048 bytes that a signature may demand besides its pattern, each
// registered by size, weak checksum and MD5 digest. A scan slides a window of each size over
// the data, updating the weak checksum in constant time, and computes MD5 only where the
// checksum is registered.
class RollingChecksumIndex {
 public:
  static constexpr int kTables = 3;
  static constexpr int kBucketSlots = 65537;

  RollingChecksumIndex();

  // The new rolling id (1 or more), or 0 when finalised, for another window size, or when the
  // table cannot grow. Every call hands out a new id, also for a window already registered.
  int32_t add(int32_t windowSize, uint32_t checksum, const uint8_t digest[16]);

  // Sorts each table by checksum and fills the bucket tables; 1, or -1 when a table cannot be
  // reallocated.
  int finalize();

  // Appends the registered windows found in the data: all 512-byte windows by offset, then the
  // 1024-byte ones, then the 2048-byte ones. Finalises first when that has not happened (under
  // a lock, so concurrent first scans are safe).
  void scan(const uint8_t* data, int32_t length, std::vector<RollingHit>& hits);

  // Rolling block as the index file holds it, before scrambling; finalises first.
  void save(std::vector<uint8_t>& out);
  int save(FILE* file, uint8_t key);

  // Reads a rolling block (unscrambled) at the reader's position. Counts are checked against
  // the block; the order and the bucket tables are recomputed from the entries rather than
  // trusted. False leaves the index empty.
  bool load(BoundedReader& reader);
  int load(FILE* file, uint8_t key);

  // Weak checksum of n bytes: s2 in the high half, s1 in the low half.
  static uint32_t checksum(const uint8_t* data, size_t n);
  static int tableOf(int32_t windowSize);

  bool finalized() const { return finalized_.load(std::memory_order_acquire); }
  uint32_t nextId() const { return nextId_; }
  const std::vector<RollingWindowEntry>& entries(int table) const { return entries_[table]; }

 private:
  int finalizeLocked();
  void computeBuckets(int table);
  int32_t lookup(int table, uint32_t key, const uint8_t* window, uint32_t n) const;

  uint32_t nextId_ = 1;
  std::array<std::vector<int32_t>, kTables> buckets_;
  std::array<std::vector<RollingWindowEntry>, kTables> entries_;
  std::atomic<bool> finalized_{false};
  std::mutex finalizeMutex_;
};
