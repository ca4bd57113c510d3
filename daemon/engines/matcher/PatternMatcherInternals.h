#pragma once

// What the phases of PatternMatcher (building, deriving the scan tables, scanning, the block
// on disk) share; only its own source files include this.

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engines/LargePageAllocator.h"
#include "engines/matcher/PatternMatcher.h"

namespace pattern_matcher_detail {

constexpr uint32_t kNoNode = 0xFFFFFFFFu;
constexpr uint8_t kTableKind = 255;

inline uint32_t roundUp4(uint32_t n) { return (n + 3u) & ~3u; }

inline uint32_t entrySize(uint32_t length, bool masked) { return 12u + roundUp4(length) + (masked ? length : 0u); }

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the scan keys are built in the same (little-endian) byte order
}

// A byte pair's entry in the pair table (see ScanIndex::pairBuckets). A table of one entry per
// pair takes the pair as it is: no two pairs share an entry there, which no hashed table of
// any size would improve on.
constexpr unsigned kDirectPairShift = 16;
inline uint32_t pairSlot(uint32_t pair, unsigned shift) {
  return shift == kDirectPairShift ? pair : (pair * 0x9E3779B1u) >> shift;
}

}  // namespace pattern_matcher_detail

// Patterns collected before the build, each distinct one once.
struct PatternMatcher::PendingStore {
  struct Hash {
    const PendingStore* store;
    size_t operator()(uint32_t index) const {
      const Pending& p = store->patterns[index];
      const uint8_t* d = store->data.data() + p.dataOffset;
      size_t n = p.length + (p.masked ? p.length : 0u);
      uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t(p.length) << 1) ^ p.masked;
      for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 0x100000001b3ull;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  struct Equal {
    const PendingStore* store;
    bool operator()(uint32_t a, uint32_t b) const {
      const Pending& x = store->patterns[a];
      const Pending& y = store->patterns[b];
      if (x.length != y.length || x.masked != y.masked) return false;
      size_t n = x.length + (x.masked ? x.length : 0u);
      return n == 0 || std::memcmp(store->data.data() + x.dataOffset, store->data.data() + y.dataOffset, n) == 0;
    }
  };

  PendingStore() : index(16, Hash{this}, Equal{this}) {}

  std::vector<Pending> patterns;
  std::vector<uint8_t> data;
  std::unordered_set<uint32_t, Hash, Equal> index;
};

// ---- scan index: anchor ends found with hashed bit filters, then an exact table ----

class PatternMatcher::AnchorFilter {
 public:
  void init(size_t keys) {
    unsigned logBits = 12;
    while (logBits < 24 && (size_t(1) << logBits) < keys * 128) ++logBits;
    shift_ = 32 - logBits;
    bits_.assign((size_t(1) << logBits) / 64, 0);
  }
  void set(uint32_t key) {
    uint32_t h = (key * 0x9E3779B1u) >> shift_;
    bits_[h >> 6] |= uint64_t(1) << (h & 63);
  }
  void prefetch(uint32_t key) const { __builtin_prefetch(&bits_[((key * 0x9E3779B1u) >> shift_) >> 6]); }
  bool test(uint32_t key) const {
    uint32_t h = (key * 0x9E3779B1u) >> shift_;
    return (bits_[h >> 6] >> (h & 63)) & 1;
  }
  const uint64_t* data() const { return bits_.data(); }
  unsigned shift() const { return shift_; }

 private:
  std::vector<uint64_t, LargePageAllocator<uint64_t>> bits_;
  unsigned shift_ = 20;
};

class PatternMatcher::AnchorTable {
 public:
  struct Slot {
    uint32_t key;
    uint32_t begin;
    uint32_t count;  // 0 marks an empty slot
  };

  void init(size_t keys) {
    size_t cap = 16;
    while (cap < keys * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, 0, 0});
    mask_ = cap - 1;
  }
  Slot& insert(uint32_t key) {
    for (size_t i = hash(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.count == 0 || s.key == key) {
        s.key = key;
        return s;
      }
    }
  }
  void prefetch(uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key)]);
  }
  const Slot* find(uint32_t key) const {
    for (size_t i = hash(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.count == 0) return nullptr;
      if (s.key == key) return &s;
    }
  }
  bool empty() const { return slots_.empty(); }

 private:
  size_t hash(uint32_t key) const { return static_cast<size_t>((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
  std::vector<Slot, LargePageAllocator<Slot>> slots_;
  size_t mask_ = 0;
};

struct PatternMatcher::ScanIndex {
  // Anchors of four bytes or more are keyed by their last four bytes (longest first within a
  // key), three- and two-byte anchors by all their bytes.
  AnchorFilter filter4, filter3;
  std::vector<uint64_t> filter2 = std::vector<uint64_t>(65536 / 64, 0);
  // Last two bytes of every searched window: one small table that most positions fail.
  std::vector<uint64_t> suffix2 = std::vector<uint64_t>(65536 / 64, 0);
  std::vector<uint64_t, LargePageAllocator<uint64_t>> tail3;
  unsigned tail3Shift = 16;
  bool sparseTails = false;
  // Small sets, on processors with wide instructions: every position is looked up by the four
  // byte pairs that end three, two, one and no bytes before it, each hashed into one table of
  // pairBuckets entries. Windows are spread over eight buckets; entry bytes 0, 1 and 2 hold the
  // buckets of the windows whose pattern has that pair two, one and no bytes before the
  // window's end, byte 3 three before, so a window may end at a position only where its bucket
  // is set in all four (see buildPairBuckets for pairs with masks or outside the pattern).
  // Empty: not used.
  std::vector<uint32_t, LargePageAllocator<uint32_t>> pairBuckets;
  unsigned pairBucketShift = 20;
  bool pairsInGroups = false;  // two-byte windows looked up beside the hashed tails
  AnchorTable table4, table3, table2;
  std::vector<ScanAnchor> anchors;
  std::vector<uint8_t> anchorPaths;
  // One record per searched pattern, grouped by anchor like the entries they stand for: what
  // a hit needs before the pattern's own entry is touched. Eight bytes of the pattern, chosen
  // to add the most given bits to the window just found, are tested with one load.
  struct Check {
    uint64_t mask;
    uint64_t bytes;
    int32_t at;            // of the eight bytes, from the cursor after the window's last byte
    uint32_t triggerBack;  // from that cursor back to the pattern's first byte
    uint32_t length;
    uint32_t entry;
  };
  std::vector<Check, LargePageAllocator<Check>> checks;
  // With a window of at most four bytes every key has exactly one anchor, and its slot holds
  // the anchor's range of checks itself instead of a range of anchors.
  bool directSlots = false;
  bool has4 = false, has3 = false, has2 = false;
  bool reorder = false;  // some pattern is searched through another window than its anchor
  uint32_t delay = 0;    // how far such a window may end after the anchor does
  // How many positions apart held hits may lie: delay plus how far a window may end before
  // its anchor does.
  size_t pendingSpan = 0;
  // A one-byte anchor is reported only in the automaton's own rhythm (it is never verified
  // from the root step), so matchers holding one are scanned by walking the automaton.
  bool walkAutomaton = false;
  // Inside a run of one byte value only the patterns searched through a window of that value
  // can be found, and each sees the same bytes wherever it starts. When none of them matches
  // the run, a position that is runBack bytes past the start of the run and runAhead bytes
  // before its end can hold no hit (padding, zero fill): every window looked up there and
  // every pattern found through one lies inside the run.
  bool steppingRuns = false;
  std::array<bool, 256> runWithoutHits{};
  std::array<uint32_t, 256> runBack{}, runAhead{};
  // When some do match the run, every such position finds the same checks passing, in the same
  // order, each a fixed distance back from the position (runs of zeros in a library meet
  // patterns that are mostly zeros at every byte): those checks, which the scan then hands on
  // without testing the bytes again.
  std::array<std::vector<uint32_t>, 256> runChecks;
};
