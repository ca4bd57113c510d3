/*
 * Finds registered byte windows at any offset of scanned data. Windows collect in one table per
 * size until finalizing sorts each table by checksum and builds a bucket index over the checksum's
 * high half; after that no more can be added. A scan rolls the checksum along the data and passes
 * each position through the buckets, a binary search and finally MD5. Saving writes the same
 * tables as little-endian numbers, and loading rebuilds order and buckets.
 */
#include "engines/matcher/RollingChecksumIndex.h"
#include "engines/matcher/LittleEndianOut.h"
#include "engines/matcher/ScrambledBlockLoad.h"

#include <algorithm>
#include <cstring>

#include "foundation/Md5Digest.h"

namespace {

using little_endian_out::putLE32;

// Ascending order matters: scan stops at the first size that exceeds the data.
constexpr uint32_t kWindowSizes[RollingChecksumIndex::kTables] = {512, 1024, 2048};
constexpr size_t kEntrySize = 24;
constexpr size_t kGrowBy = 500;

}  // namespace

RollingChecksumIndex::RollingChecksumIndex() {
  for (auto& b : buckets_) b.assign(kBucketSlots, 0);
}

int RollingChecksumIndex::tableOf(int32_t windowSize) {
  for (int t = 0; t < kTables; ++t)
    if (static_cast<uint32_t>(windowSize) == kWindowSizes[t] && windowSize > 0) return t;
  return -1;
}

uint32_t RollingChecksumIndex::checksum(const uint8_t* data, size_t n) {
  // Both sums are kept modulo 65536. Bytes 1, 2, 3 give s1 = 6 and s2 = 1 + 3 + 6 = 10, so the
  // result is 0x000A0006.
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    s1 = (s1 + data[i]) & 0xFFFF;
    s2 = (s2 + s1) & 0xFFFF;
  }
  return s2 << 16 | s1;
}

int32_t RollingChecksumIndex::add(int32_t windowSize, uint32_t checksum, const uint8_t digest[16]) {
  const int t = tableOf(windowSize);
  // Ids are handed out as positive int32_t values, since 0 means failure, so the counter may not
  // pass 0x7FFFFFFF.
  if (finalized() || t < 0 || nextId_ > 0x7FFFFFFFu) return 0;
  std::vector<RollingWindowEntry>& table = entries_[t];
  try {
    if (table.size() == table.capacity()) table.reserve(table.size() + kGrowBy);
    RollingWindowEntry e{};
    e.key = checksum;
    std::memcpy(e.digest, digest, 16);
    e.id = static_cast<int32_t>(nextId_);
    table.push_back(e);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The counter advances only once the entry is stored, so a failed allocation uses up no id.
  return static_cast<int32_t>(nextId_++);
}

// Bucket h holds the 1-based position of the first entry whose key has high half h, and bucket h +
// 1 ends that range. High halves 5, 5, 9 set buckets 5, 9 and 65536 to 1, 3 and 4. The backward
// pass fills the empty buckets from above, so 6 to 8 become 3 and high half 7 gets the empty range
// 3 to 3.
void RollingChecksumIndex::computeBuckets(int t) {
  std::vector<int32_t>& buckets = buckets_[t];
  const std::vector<RollingWindowEntry>& table = entries_[t];
  std::fill(buckets.begin(), buckets.end(), 0);
  for (size_t j = 1; j <= table.size(); ++j) {
    const uint32_t h = table[j - 1].key >> 16;
    if (buckets[h] == 0) buckets[h] = static_cast<int32_t>(j);
  }
  buckets[65536] = static_cast<int32_t>(table.size() + 1);
  for (int h = 65535; h >= 0; --h)
    if (buckets[h] == 0) buckets[h] = buckets[h + 1];
}

// Expects finalizeMutex_ to be held. After -1 the flag stays false, so a later call goes through
// all the tables again.
int RollingChecksumIndex::finalizeLocked() {
  if (finalized()) return 1;
  for (int t = 0; t < kTables; ++t) {
    try {
      entries_[t].shrink_to_fit();
    } catch (const std::bad_alloc&) {
      return -1;
    }
    // Stable, so of several windows with one checksum the first registered is the one found.
    std::stable_sort(entries_[t].begin(), entries_[t].end(),
                     [](const RollingWindowEntry& a, const RollingWindowEntry& b) { return a.key < b.key; });
    computeBuckets(t);
  }
  // Stored last with release order: a thread that reads true through finalized() also sees the
  // sorted tables and their buckets.
  finalized_.store(true, std::memory_order_release);
  return 1;
}

int RollingChecksumIndex::finalize() {
  std::lock_guard<std::mutex> lock(finalizeMutex_);
  return finalizeLocked();
}

int32_t RollingChecksumIndex::lookup(int t, uint32_t key, const uint8_t* window, uint32_t n) const {
  const std::vector<int32_t>& buckets = buckets_[t];
  const uint32_t h = key >> 16;
  const int32_t lo = buckets[h] - 1, hi = buckets[h + 1] - 1;
  if (lo >= hi) return 0;
  const RollingWindowEntry* first = entries_[t].data() + lo;
  const RollingWindowEntry* last = entries_[t].data() + hi;
  const RollingWindowEntry* it =
      std::lower_bound(first, last, key, [](const RollingWindowEntry& e, uint32_t k) { return e.key < k; });
  if (it == last || it->key != key) return 0;
  uint8_t digest[16];
  md5Digest(digest, window, static_cast<int32_t>(n));
  return std::memcmp(digest, it->digest, 16) == 0 ? it->id : 0;
}

void RollingChecksumIndex::scan(const uint8_t* data, int32_t length, std::vector<RollingHit>& hits) {
  if (!finalized() && finalize() != 1) return;
  if (!data || length <= 0) return;
  const size_t len = static_cast<size_t>(length);
  for (int t = 0; t < kTables; ++t) {
    const uint32_t n = kWindowSizes[t];
    if (len < n) break;                 // larger windows do not fit either
    if (entries_[t].empty()) continue;  // nothing registered: no window can be found
    uint32_t sum = checksum(data, n);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    if (int32_t id = lookup(t, sum, data, n)) hits.push_back({id, 0});
    for (size_t start = 1; start + n <= len; ++start) {
      const uint32_t a = data[start - 1], b = data[start + n - 1];
      // Byte a leaves and b enters. The old s2 counted a n times, and the new s1 is added once.
      // For a window of 3 over 1, 2, 3, 4 the sums 6 and 10 become 6 - 1 + 4 = 9 and 10 - 3 + 9 =
      // 16. Unsigned wraparound does no harm, as 65536 divides 2^32.
      s1 = (s1 - a + b) & 0xFFFF;
      s2 = (s2 - n * a + s1) & 0xFFFF;
      const int32_t lo = buckets_[t][s2], hi = buckets_[t][s2 + 1];
      if (lo == hi) continue;
      if (int32_t id = lookup(t, s2 << 16 | s1, data + start, n)) hits.push_back({id, static_cast<int32_t>(start)});
    }
  }
}

void RollingChecksumIndex::save(std::vector<uint8_t>& out) {
  finalize();
  size_t bytes = 4;
  for (int t = 0; t < kTables; ++t) bytes += 4 * buckets_[t].size() + 4 + kEntrySize * entries_[t].size();
  out.reserve(out.size() + bytes);
  for (int t = 0; t < kTables; ++t) little_endian_out::putLE32Run(out, buckets_[t].data(), buckets_[t].size());
  for (int t = 0; t < kTables; ++t) {
    putLE32(out, static_cast<uint32_t>(entries_[t].size()));
    for (const RollingWindowEntry& e : entries_[t]) {
      putLE32(out, e.key);
      out.insert(out.end(), e.digest, e.digest + 16);
      putLE32(out, static_cast<uint32_t>(e.id));
    }
  }
  putLE32(out, nextId_);
}

int RollingChecksumIndex::save(FILE* file, uint8_t key) {
  if (!file) return 0;
  std::vector<uint8_t> block;
  save(block);
  xorBytes(block.data(), block.size(), key);
  return std::fwrite(block.data(), 1, block.size(), file) == block.size() ? 1 : 0;
}

bool RollingChecksumIndex::load(BoundedReader& r) {
  std::lock_guard<std::mutex> lock(finalizeMutex_);
  for (auto& e : entries_) e.clear();
  nextId_ = 1;
  finalized_.store(false, std::memory_order_release);
  // Recomputing over empty tables sets every bucket to 1, which makes every range empty, so no
  // lookup reaches entries that are gone.
  auto fail = [&] {
    for (auto& e : entries_) e.clear();
    for (int t = 0; t < kTables; ++t) computeBuckets(t);
    return false;
  };
  // The stored buckets are skipped: they are recomputed from the entries below.
  if (!r.skip(uint64_t(kTables) * kBucketSlots * 4)) return fail();
  for (int t = 0; t < kTables; ++t) {
    uint32_t count = 0;
    if (!r.nextLE32(count)) return fail();
    // Checked before the resize, so a damaged count cannot demand a huge allocation: 100 entries
    // need 2400 bytes still unread.
    if (count > 0x7FFFFFFFu || uint64_t(count) * kEntrySize > r.remaining()) return fail();
    entries_[t].resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      RollingWindowEntry& e = entries_[t][i];
      uint32_t id = 0;
      if (!r.nextLE32(e.key) || !r.copy(r.position(), e.digest, 16) || !r.skip(16) || !r.nextLE32(id)) return fail();
      e.id = static_cast<int32_t>(id);
    }
    std::stable_sort(entries_[t].begin(), entries_[t].end(),
                     [](const RollingWindowEntry& a, const RollingWindowEntry& b) { return a.key < b.key; });
    computeBuckets(t);
  }
  if (!r.nextLE32(nextId_)) return fail();
  finalized_.store(true, std::memory_order_release);
  return true;
}

int RollingChecksumIndex::load(FILE* file, uint8_t key) {
  return loadScrambledBlock(file, key, [this](BoundedReader& reader) { return load(reader); });
}
