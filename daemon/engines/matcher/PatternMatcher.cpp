#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/ScrambledBlockLoad.h"
#include "engines/LargePageAllocator.h"
#include "engines/SideBySide.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kNoNode = 0xFFFFFFFFu;
constexpr uint8_t kTableKind = 255;
constexpr int kFrequencyPasses = 100;
constexpr size_t kNodeRecordSize = 40;
constexpr size_t kStopCheckStride = 65536;

const char kTooManyMatches[] =
    "\n\n\n\n==============\nWarning: Too many matches found! Ignoring the rest!\n"
    "================\n\n";

constexpr std::array<uint8_t, 256> kBitsSet = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>((v & 1) + (v >> 1 & 1) + (v >> 2 & 1) + (v >> 3 & 1) +
                                                             (v >> 4 & 1) + (v >> 5 & 1) + (v >> 6 & 1) + (v >> 7 & 1));
  return t;
}();

inline uint32_t roundUp4(uint32_t n) { return (n + 3u) & ~3u; }

inline uint32_t entrySize(uint32_t length, bool masked) {
  return 12u + roundUp4(length) + (masked ? length : 0u);
}

inline bool stopRequested(const int32_t* stop) {
  return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the scan keys are built in the same (little-endian) byte order
}

void putLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putLE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The node record's reference fields mean nothing to a reader, so they are written as zeros.
// The output count's high half goes into the two spare bytes after its low half; files whose
// spare bytes are zero read the same as before.
void putNodeRecord(std::vector<uint8_t>& out, uint8_t kind, uint32_t firstOutput,
                   uint32_t outputCount) {
  out.push_back(kind);
  out.insert(out.end(), 31, 0);
  putLE32(out, outputCount ? firstOutput : 0);
  putLE16(out, static_cast<uint16_t>(outputCount));
  putLE16(out, static_cast<uint16_t>(outputCount >> 16));
}

#if defined(__x86_64__)
// The group test of the scan, eight positions at a time, on processors that have the wide
// instructions: from p (at least 2) while p <= last, the first group of eight positions of
// which one is marked (bit i: position p + i), as the scalar loop marks them. Reads the
// sixteen bytes from p - 2, so last + 14 must lie within the region.
__attribute__((target("avx2"))) size_t nextMarkedGroup(const uint8_t* region, size_t p, size_t last,
                                                       const uint64_t* tails, unsigned shift,
                                                       const uint64_t* pairs, uint32_t& marked) {
  const __m256i tailBytes = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1,
                                             4, 5, 6, -1, 5, 6, 7, -1, 6, 7, 8, -1, 7, 8, 9, -1);
  const __m256i pairBytes = _mm256_setr_epi8(1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1,
                                             5, 6, -1, -1, 6, 7, -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m128i shiftBy = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i low5 = _mm256_set1_epi32(31);
  const int* tailWords = reinterpret_cast<const int*>(tails);
  const int* pairWords = reinterpret_cast<const int*>(pairs);
  for (; p <= last; p += 8) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(region + p - 2)));
    const __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(bytes, tailBytes), multiplier), shiftBy);
    __m256i bit = _mm256_srlv_epi32(_mm256_i32gather_epi32(tailWords, _mm256_srli_epi32(h, 5), 4),
                                    _mm256_and_si256(h, low5));
    if (pairs) {
      const __m256i k = _mm256_shuffle_epi8(bytes, pairBytes);
      bit = _mm256_or_si256(bit, _mm256_srlv_epi32(_mm256_i32gather_epi32(pairWords, _mm256_srli_epi32(k, 5), 4),
                                                   _mm256_and_si256(k, low5)));
    }
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bit, 31))));
    if (m) {
      marked = m;
      return p;
    }
  }
  marked = 0;
  return p;
}

// Asked once, before any scan; the feature probe is initialised first since this may run
// before the constructors that would do it.
const bool kWideGroups = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#else
const bool kWideGroups = false;
#endif

}  // namespace

// ---- collection before the build ----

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
      return n == 0 || std::memcmp(store->data.data() + x.dataOffset,
                                   store->data.data() + y.dataOffset, n) == 0;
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
  size_t hash(uint32_t key) const {
    return static_cast<size_t>((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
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
};

// ---- lifecycle ----

PatternMatcher::PatternMatcher(uint8_t window) : window_(window), pending_(new PendingStore) {}

PatternMatcher::~PatternMatcher() = default;

void PatternMatcher::clear() {
  built_ = false;
  pending_.reset(new PendingStore);
  entries_.clear();
  entryData_.clear();
  nodes_.clear();
  scan_.reset();
}

// A matcher whose block was read but not yet finished already holds its placed table.
int32_t PatternMatcher::count() const {
  return !nodes_.empty() ? static_cast<int32_t>(entries_.size())
                : static_cast<int32_t>(pending_ ? pending_->patterns.size() : 0);
}

int32_t PatternMatcher::highestPatternId() const {
  int32_t highest = 0;
  if (!nodes_.empty()) {
    for (const Entry& e : entries_) highest = std::max(highest, e.id & 0x7FFFFFFF);
  } else if (pending_) {
    highest = static_cast<int32_t>(pending_->patterns.size());
  }
  return highest;
}

// ---- adding ----

int32_t PatternMatcher::addPattern(uint16_t length, const uint8_t* bytes, const uint8_t* mask) {
  if (built_ || !pending_) return -1;
  PendingStore& store = *pending_;
  // Patterns are only collected here; the table is put in its order once, at the build.
  const uint32_t offset = static_cast<uint32_t>(store.data.size());
  if (length) store.data.insert(store.data.end(), bytes, bytes + length);
  if (mask && length) store.data.insert(store.data.end(), mask, mask + length);
  const uint32_t index = static_cast<uint32_t>(store.patterns.size());
  store.patterns.push_back(Pending{static_cast<int32_t>(index + 1), length, mask != nullptr, offset});
  auto [it, inserted] = store.index.insert(index);
  if (!inserted) {
    store.patterns.pop_back();
    store.data.resize(offset);
    return store.patterns[*it].id;
  }
  return static_cast<int32_t>(index + 1);
}

// ---- building ----

void PatternMatcher::chooseAnchors(std::vector<uint16_t>& start,
                                   std::vector<uint16_t>& length) const {
  const PendingStore& store = *pending_;
  const size_t n = store.patterns.size();
  const uint32_t W = window_;
  start.assign(n, 0);
  length.assign(n, 0);
  std::vector<uint8_t> chosen(n, 0);

  // cleanRun[j]: fully given bytes from j on; a window (j, w) is clean when cleanRun[j] >= w.
  auto cleanRuns = [&](size_t k, std::vector<uint32_t>& run) {
    const Pending& p = store.patterns[k];
    const uint8_t* m = p.masked ? store.data.data() + p.dataOffset + p.length : nullptr;
    run.assign(p.length + 1u, 0);
    for (size_t j = p.length; j-- > 0;) run[j] = (!m || m[j] == 0xFF) ? run[j + 1] + 1 : 0;
  };

  // Good windows, by pattern: (start, first byte) in ascending start order.
  std::vector<uint32_t> goodBegin(n + 1, 0);
  std::vector<std::pair<uint16_t, uint8_t>> good;
  std::array<std::vector<uint32_t>, 256> byFirstByte;
  std::array<int64_t, 256> histogram{};
  std::vector<uint32_t> run;
  for (size_t k = 0; k < n; ++k) {
    goodBegin[k] = static_cast<uint32_t>(good.size());
    const Pending& p = store.patterns[k];
    if (W == 0 || p.length < W) continue;
    cleanRuns(k, run);
    const uint8_t* b = store.data.data() + p.dataOffset;
    std::array<bool, 256> seen{};
    for (uint32_t j = 0; j + W <= p.length; ++j) {
      if (run[j] < W) continue;
      bool repeats = false;
      for (uint32_t i = 1; i < W && !repeats; ++i) repeats = b[j + i] == b[j];
      if (repeats) continue;
      good.emplace_back(static_cast<uint16_t>(j), b[j]);
      ++histogram[b[j]];
      if (!seen[b[j]]) {
        seen[b[j]] = true;
        byFirstByte[b[j]].push_back(static_cast<uint32_t>(k));
      }
    }
  }
  goodBegin[n] = static_cast<uint32_t>(good.size());

  // Frequency passes: each pass anchors every remaining pattern that has a good window
  // starting with the most frequent first byte, so those patterns share one depth-1 node.
  for (int pass = 0; pass < kFrequencyPasses; ++pass) {
    int best = 0;
    for (int b = 1; b < 256; ++b)
      if (histogram[b] > histogram[best]) best = b;
    if (histogram[best] == 0) break;  // every later pass would assign nothing as well
    for (uint32_t k : byFirstByte[best]) {
      if (chosen[k]) continue;
      for (uint32_t g = goodBegin[k]; g < goodBegin[k + 1]; ++g) {
        if (good[g].second == best) {
          start[k] = good[g].first;
          length[k] = static_cast<uint16_t>(W);
          chosen[k] = 1;
          break;
        }
      }
      for (uint32_t g = goodBegin[k]; g < goodBegin[k + 1]; ++g) --histogram[good[g].second];
    }
    byFirstByte[best].clear();
  }

  for (size_t k = 0; k < n; ++k) {
    if (chosen[k]) continue;
    const Pending& p = store.patterns[k];
    cleanRuns(k, run);
    if (p.length >= W) {
      // First clean window of the full width.
      for (uint32_t j = 0; j + W <= p.length; ++j) {
        if (run[j] >= W) {
          start[k] = static_cast<uint16_t>(j);
          length[k] = static_cast<uint16_t>(W);
          chosen[k] = 1;
          break;
        }
      }
    } else if (run[0] >= p.length) {
      start[k] = 0;  // short and fully given: the whole pattern is its anchor
      length[k] = p.length;
      chosen[k] = 1;
    }
    // Short windows: the rightmost clean window of the widest width that has one.
    for (uint32_t w = W; !chosen[k] && w >= 2; --w) {
      for (uint32_t j = p.length >= w ? p.length - w + 1 : 0; j-- > 0;) {
        if (run[j] >= w) {
          start[k] = static_cast<uint16_t>(j);
          length[k] = static_cast<uint16_t>(w);
          chosen[k] = 1;
          break;
        }
      }
    }
  }
}

void PatternMatcher::build() {
  if (built_ || !pending_ || pending_->patterns.empty()) return;
  PendingStore& store = *pending_;
  std::vector<Pending>& pats = store.patterns;
  const uint8_t* data = store.data.data();

  // The table's order: length, bytes, masked before unmasked, then the mask bytes.
  std::sort(pats.begin(), pats.end(), [data](const Pending& a, const Pending& b) {
    if (a.length != b.length) return a.length < b.length;
    if (int c = std::memcmp(data + a.dataOffset, data + b.dataOffset, a.length)) return c < 0;
    if (a.masked != b.masked) return a.masked;
    if (!a.masked) return false;
    return std::memcmp(data + a.dataOffset + a.length, data + b.dataOffset + b.length,
                       a.length) < 0;
  });

  std::vector<uint16_t> anchorStart, anchorLength;
  chooseAnchors(anchorStart, anchorLength);

  // Temporary trie over the anchors; each node lists its patterns in table order. A pattern
  // without an anchor of at least one byte is attached nowhere: it can never be found, and it
  // takes no place in the final table, so the table's count is what was actually placed.
  struct TempNode {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // ascending bytes
    std::vector<uint32_t> outputs;
  };
  std::vector<TempNode> temp(1);
  for (size_t k = 0; k < pats.size(); ++k) {
    if (anchorLength[k] == 0) continue;
    const uint8_t* a = data + pats[k].dataOffset + anchorStart[k];
    uint32_t node = 0;
    for (uint32_t i = 0; i < anchorLength[k]; ++i) {
      auto& ch = temp[node].children;
      auto it = std::lower_bound(ch.begin(), ch.end(), a[i],
                                 [](const auto& c, uint8_t v) { return c.first < v; });
      if (it != ch.end() && it->first == a[i]) {
        node = it->second;
      } else {
        uint32_t fresh = static_cast<uint32_t>(temp.size());
        ch.insert(it, {a[i], fresh});
        temp.emplace_back();
        node = fresh;
      }
    }
    temp[node].outputs.push_back(static_cast<uint32_t>(k));
  }

  // Breadth-first numbering: children of one node get consecutive indices in byte order, and
  // each node's patterns take the next free range of the table.
  std::vector<uint32_t> order{0};
  nodes_.clear();
  nodes_.push_back(Node{kTableKind, 0, 0, 1, 0, 0, 0, 0});
  entries_.clear();
  entryData_.clear();
  for (size_t i = 0; i < order.size(); ++i) {
    TempNode& t = temp[order[i]];
    Node& node = nodes_[i];
    if (i != 0 && !t.outputs.empty()) {
      node.firstOutput = static_cast<uint32_t>(entries_.size());
      node.outputCount = static_cast<uint32_t>(t.outputs.size());
      for (uint32_t k : t.outputs) {
        const Pending& p = pats[k];
        Entry e{};
        e.id = p.id | (p.masked ? 0 : static_cast<int32_t>(0x80000000u));
        e.length = p.length;
        e.anchorStart = anchorStart[k];
        e.anchorLength = anchorLength[k];
        e.masked = p.masked;
        e.dataOffset = static_cast<uint32_t>(entryData_.size());
        const uint8_t* b = data + p.dataOffset;
        entryData_.insert(entryData_.end(), b, b + p.length);
        entryData_.insert(entryData_.end(), roundUp4(p.length) - p.length, 0);
        if (p.masked) entryData_.insert(entryData_.end(), b + p.length, b + 2 * p.length);
        entries_.push_back(e);
      }
    }
    const uint32_t childCount = static_cast<uint32_t>(t.children.size());
    const uint16_t depth = node.depth;
    if (i != 0) node.kind = (childCount > 3 || depth == 1) ? kTableKind : static_cast<uint8_t>(childCount);
    nodes_[i].firstChild = static_cast<uint32_t>(nodes_.size());
    nodes_[i].childCount = childCount;
    for (auto& [byte, child] : t.children) {
      order.push_back(child);
      nodes_.push_back(Node{0, byte, static_cast<uint16_t>(depth + 1), 0, 0, 0, 0, 0});
    }
    std::vector<std::pair<uint8_t, uint32_t>>().swap(t.children);
    std::vector<uint32_t>().swap(t.outputs);
  }
  for (Entry& e : entries_) {
    e.back = uint32_t(e.anchorStart) + e.anchorLength;
    e.noCompare = !e.masked && e.anchorLength < window_;
  }
  pending_.reset();
  computeFailureLinks();
  buildScanIndex();
  built_ = true;
}

uint32_t PatternMatcher::childOf(uint32_t node, uint8_t byte) const {
  const Node& n = nodes_[node];
  uint32_t lo = n.firstChild, hi = n.firstChild + n.childCount;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (nodes_[mid].key < byte)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (lo < n.firstChild + n.childCount && nodes_[lo].key == byte) ? lo : kNoNode;
}

void PatternMatcher::computeFailureLinks() {
  // Breadth first, so every node's link is known before its children need it. Every chain
  // ends at the root, whose children are looked up in a direct table; other nodes' children
  // are searched in a packed copy of the edge bytes rather than through the wide node table.
  const size_t count = nodes_.size();
  std::vector<uint8_t> keys(count);
  for (size_t i = 0; i < count; ++i) keys[i] = nodes_[i].key;
  std::array<uint32_t, 256> rootChild{};  // 0 where the root has no child: no child is node 0
  for (uint32_t c = nodes_[0].firstChild; c < nodes_[0].firstChild + nodes_[0].childCount; ++c) {
    rootChild[keys[c]] = c;
    nodes_[c].fail = 0;
  }
  nodes_[0].fail = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const Node& n = nodes_[i];
    for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) {
      const uint8_t key = keys[c];
      uint32_t f = n.fail;
      uint32_t link = 0;
      for (;;) {
        if (f == 0) {
          link = rootChild[key];
          break;
        }
        const Node& fn = nodes_[f];
        const uint8_t* first = keys.data() + fn.firstChild;
        const uint8_t* last = first + fn.childCount;
        const uint8_t* at = std::lower_bound(first, last, key);
        if (at != last && *at == key) {
          link = fn.firstChild + static_cast<uint32_t>(at - first);
          break;
        }
        f = fn.fail;
      }
      nodes_[c].fail = link;
    }
  }
}

namespace {

// Rough information content, in bits, of a byte value in the files the matcher sees (padding,
// text, frequent x86 opcodes); a window's rarity is the sum over its bytes, a repeated byte
// counting little. Only used to pick which window the scan looks for, never what it reports.
constexpr int byteRarityOf(uint8_t b) {
  if (b == 0x00) return 2;
  if (b == 0xFF || b == 0x20) return 4;
  if (b < 0x10) return 5;
  switch (b) {
    case 0x89: case 0x8B: case 0x8D: case 0x83: case 0x85: case 0xE8: case 0xCC: case 0x90: case 0xC3:
      return 5;
    default:
      break;
  }
  return (b > 0x20 && b < 0x7F) ? 6 : 8;
}

constexpr std::array<uint8_t, 256> kByteRarity = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(byteRarityOf(static_cast<uint8_t>(b)));
  return t;
}();

// Rarity of the byte values alone, ignoring how they go together: a byte that repeats an
// earlier one of the window adds one bit. Spelled out for the widths of two to four, which
// are asked for at every byte of every pattern, so that it compiles without branches.
inline int staticBits(const uint8_t* w, uint32_t n) {
  const uint8_t a = w[0], b = w[1];
  int bits = kByteRarity[a] + (b == a ? 1 : kByteRarity[b]);
  if (n < 3) return bits;
  const uint8_t c = w[2];
  bits += (c == a || c == b) ? 1 : kByteRarity[c];
  if (n < 4) return bits;
  const uint8_t d = w[3];
  return bits + ((d == a || d == b || d == c) ? 1 : kByteRarity[d]);
}

// Patterns are cut from the kind of files they are searched in, so a window that many of them
// hold is common in those files as well, however rare its byte values look one by one. The
// windows of every width from two to four are counted over all patterns (hashed, so a count
// may be too high, never too low), and a window's rarity is the lower of its byte-value
// estimate and what its share of the counted windows says.
//
// The three- and four-byte tables are megabytes, so nearly every count touched misses the
// cache; both passes over the patterns ask for the counts a few positions ahead of where they
// are used.
class WindowRarity {
 public:
  static constexpr uint32_t kAhead = 16;

  // Counts the windows of widths first to last (within two to four) of one pattern. Counts of
  // different widths lie in different tables, so disjoint ranges may be counted at once.
  void count(const uint8_t* b, const uint8_t* m, uint32_t length, uint32_t first, uint32_t last) {
    uint32_t run = 0;
    for (uint32_t j = 0; j < length; ++j) {
      if (j + kAhead < length) prefetch(b + j + kAhead + 1, first, last);
      run = (!m || m[j] == 0xFF) ? run + 1 : 0;
      for (uint32_t width = first; width <= last && width <= run; ++width) {
        Table& t = tables_[width - 2];
        ++t.total;
        uint16_t& c = t.counts[slot(t, key(b + j + 1 - width, width))];
        c = static_cast<uint16_t>(c + (c != 0xFFFF));
      }
    }
  }
  // After the last count, before the first score.
  void finish() {
    for (size_t i = 0; i < tables_.size(); ++i) logTotal_[i] = tables_[i].total ? std::log2(double(tables_[i].total)) : 0;
  }
  void size(size_t windows) {
    unsigned logSlots = 10;
    while (logSlots < 20 && (size_t(1) << logSlots) < windows) ++logSlots;
    for (Table& t : tables_) {
      // Two-byte windows have few enough values to be counted exactly.
      const unsigned bits = &t == &tables_[0] ? 16 : logSlots;
      t.shift = 32 - bits;
      t.counts.assign(size_t(1) << bits, 0);
      t.total = 0;
    }
  }
  // Asks for the counts of the three- and four-byte windows that end just before end; every
  // byte from end - 4 on must lie inside the pattern.
  void prefetch(const uint8_t* end, uint32_t first = 3, uint32_t last = 4) const {
    for (uint32_t width = std::max(first, 3u); width <= last; ++width) {
      const Table& t = tables_[width - 2];
      __builtin_prefetch(&t.counts[slot(t, key(end - width, width))]);
    }
  }
  // How well a window serves the scan: its rarity, plus that of its last two bytes, which
  // the scan steps over the data by.
  double score(const uint8_t* w, uint32_t n) const {
    return bits(w, n, staticBits(w, n)) + bits(w + n - 2, 2, staticBits(w + n - 2, 2));
  }

  // Scores the fully given windows of two to four bytes of one pattern, by where they end and
  // then by width, and keeps the first that scores above best. A window whose byte values
  // alone cannot beat best is not looked up, and the last two bytes, which every window
  // ending at one place shares, are looked up once.
  void chooseWindow(const uint8_t* b, const uint8_t* m, uint32_t length, double best, uint16_t& start,
                    uint16_t& width) const {
    uint32_t run = 0;
    for (uint32_t j = 0; j < length; ++j) {
      if (j + kAhead < length) prefetch(b + j + kAhead + 1);
      run = (!m || m[j] == 0xFF) ? run + 1 : 0;
      if (run < 2) continue;
      const uint8_t* end = b + j + 1;
      const int pairStatic = staticBits(end - 2, 2);
      double pairBits = -1;
      for (uint32_t w = 2; w <= 4 && w <= run; ++w) {
        const int windowStatic = w == 2 ? pairStatic : staticBits(end - w, w);
        if (windowStatic + pairStatic <= best) continue;
        if (pairBits < 0) pairBits = bits(end - 2, 2, pairStatic);
        const double total = (w == 2 ? pairBits : bits(end - w, w, windowStatic)) + pairBits;
        if (total > best) {
          best = total;
          start = static_cast<uint16_t>(j + 1 - w);
          width = static_cast<uint16_t>(w);
        }
      }
    }
  }

 private:
  // alone: the window's staticBits.
  double bits(const uint8_t* w, uint32_t n, int alone) const {
    const Table& t = tables_[n - 2];
    const uint32_t c = t.counts[slot(t, key(w, n))];
    // Under two, only its own pattern holds it: nothing learned. Both sides are worked out
    // so that the choice is a select rather than a jump that goes either way at random.
    const double learned = logTotal_[n - 2] - log2Of(c > 1 ? c - 1 : 1);
    return c < 2 ? alone : std::min<double>(alone, learned);
  }
  static double log2Of(uint32_t v) {
    static const std::array<double, 4096> small = [] {
      std::array<double, 4096> t{};
      for (uint32_t i = 1; i < t.size(); ++i) t[i] = std::log2(double(i));
      return t;
    }();
    return v < small.size() ? small[v] : std::log2(double(v));
  }

  struct Table {
    std::vector<uint16_t, LargePageAllocator<uint16_t>> counts;
    unsigned shift = 22;
    uint64_t total = 0;
  };
  static uint32_t key(const uint8_t* w, uint32_t n) {
    uint32_t k = n;
    for (uint32_t i = 0; i < n; ++i) k = k << 8 | w[i];
    return k;
  }
  size_t slot(const Table& t, uint32_t k) const {
    return &t == &tables_[0] ? (k & 0xFFFF) : (k * 0x9E3779B1u) >> t.shift;
  }
  std::array<Table, 3> tables_;
  std::array<double, 3> logTotal_{};
};

// Pattern bytes below which deriving the scan tables is too quick to share with a thread.
constexpr size_t kWindowsWorthAThread = 65536;
constexpr double kTriggerGain = 1.5;  // bits a window must add to replace the anchor
// Runs are only stepped over when no pattern is longer than this, so that measuring how far
// a run reaches back stays cheap.
constexpr uint32_t kLongestForRuns = 1024;

}  // namespace

// The scan looks for each pattern's anchor, or, when the anchor is made of common bytes (runs
// of zeros, padding), for a rarer fully given window of the same width inside the pattern.
// Hits found through such a window are held back and released in exactly the order the
// anchors would have produced them (see scanAnchors), so the choice never changes a result.
void PatternMatcher::buildScanIndex() {
  auto idx = std::make_unique<ScanIndex>();
  std::vector<uint32_t> parent(nodes_.size(), 0);
  for (uint32_t i = 0; i < nodes_.size(); ++i)
    for (uint32_t c = nodes_[i].firstChild; c < nodes_[i].firstChild + nodes_[i].childCount; ++c)
      parent[c] = i;

  for (Entry& e : entries_) {
    const uint8_t* b = entryData_.data() + e.dataOffset;
    const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
    e.quickMask = 0;
    e.quickBytes = 0;
    for (uint32_t i = 0; i < 8 && i < e.length; ++i) {
      e.quickMask |= uint64_t(m ? m[i] : 0xFF) << (8 * i);
      e.quickBytes |= uint64_t(b[i]) << (8 * i);
    }
    e.triggerStart = e.anchorStart;
    e.triggerLength = e.anchorLength;
  }

  WindowRarity rarity;
  {
    size_t windows = 0;
    for (const Entry& e : entries_) windows += e.length;
    rarity.size(windows);
    auto countWidths = [&](uint32_t first, uint32_t last) {
      for (const Entry& e : entries_) {
        const uint8_t* b = entryData_.data() + e.dataOffset;
        rarity.count(b, e.masked ? b + roundUp4(e.length) : nullptr, e.length, first, last);
      }
    };
    // The four-byte table costs about as much as the other two together.
    sideBySide(windows >= kWindowsWorthAThread, [&] { countWidths(4, 4); }, [&] { countWidths(2, 3); });
    rarity.finish();
  }

  struct Keyed {
    uint32_t group;  // 4: four bytes or more, 3, 2
    uint32_t key;
    uint32_t depth;
    uint32_t node;  // separates anchors longer than four bytes that share their last four
    uint32_t pathOffset;
    uint32_t entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries_.size());
  // Each pattern's window is chosen on its own; the nodes are cut in two halves of about the
  // same number of pattern bytes, chosen side by side.
  auto anchorPath = [&](uint32_t i, std::vector<uint8_t>& path) {
    path.assign(nodes_[i].depth, 0);
    for (uint32_t x = i, d = nodes_[i].depth; x != 0; x = parent[x]) path[--d] = nodes_[x].key;
  };
  auto chooseTriggers = [&](uint32_t firstNode, uint32_t endNode) {
    std::vector<uint8_t> path;
    for (uint32_t i = firstNode; i < endNode; ++i) {
      const Node& n = nodes_[i];
      if (n.outputCount == 0 || n.depth < 2) continue;
      anchorPath(i, path);
      const double anchorBits = n.depth <= 4 ? rarity.score(path.data(), n.depth) : 0;
      for (uint32_t k = n.firstOutput; k < n.firstOutput + n.outputCount; ++k) {
        Entry& e = entries_[k];
        e.triggerLength = n.depth;
        if (n.depth > 4 || e.noCompare) continue;
        const uint8_t* b = entryData_.data() + e.dataOffset;
        rarity.chooseWindow(b, e.masked ? b + roundUp4(e.length) : nullptr, e.length, anchorBits + kTriggerGain,
                            e.triggerStart, e.triggerLength);
      }
    }
  };
  {
    uint64_t half = 0, sum = 0;
    for (const Entry& e : entries_) half += e.length;
    half /= 2;
    uint32_t middle = 1;
    for (; middle < nodes_.size() && sum < half; ++middle)
      for (uint32_t k = nodes_[middle].firstOutput; k < nodes_[middle].firstOutput + nodes_[middle].outputCount; ++k)
        sum += entries_[k].length;
    const uint32_t end = static_cast<uint32_t>(nodes_.size());
    sideBySide(half >= kWindowsWorthAThread / 2, [&] { chooseTriggers(1, middle); }, [&] { chooseTriggers(middle, end); });
  }


  std::vector<uint8_t> path;
  int64_t maxDelay = 0;
  for (uint32_t i = 1; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.outputCount == 0) continue;
    if (n.depth < 2) {
      idx->walkAutomaton = true;
      continue;
    }
    anchorPath(i, path);
    const uint32_t pathOffset = static_cast<uint32_t>(idx->anchorPaths.size());
    idx->anchorPaths.insert(idx->anchorPaths.end(), path.begin(), path.end());
    for (uint32_t k = n.firstOutput; k < n.firstOutput + n.outputCount; ++k) {
      Entry& e = entries_[k];
      const uint8_t* b = entryData_.data() + e.dataOffset;
      const uint32_t w = e.triggerLength;
      if (n.depth <= 4 && !e.noCompare) {
        maxDelay = std::max<int64_t>(maxDelay, int64_t(e.triggerStart) + e.triggerLength - e.back);
        if (e.triggerStart != e.anchorStart || e.triggerLength != e.anchorLength) idx->reorder = true;
      }
      const uint8_t* t = b + e.triggerStart;
      if (w > 4)
        keyed.push_back({4, load32(path.data() + w - 4), w, i, pathOffset, k});
      else if (w == 4)
        keyed.push_back({4, load32(t), 4, 0, pathOffset, k});
      else if (w == 3)
        keyed.push_back({3, uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16, 3, 0, pathOffset, k});
      else
        keyed.push_back({2, uint32_t(t[0]) | uint32_t(t[1]) << 8, 2, 0, pathOffset, k});
    }
  }
  idx->delay = static_cast<uint32_t>(maxDelay);

  // Within one key, longer anchors first: the automaton reports a node before its failure
  // chain; within one anchor, table order.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.group != y.group) return x.group > y.group;
    if (x.key != y.key) return x.key < y.key;
    if (x.depth != y.depth) return x.depth > y.depth;
    if (x.node != y.node) return x.node < y.node;
    return x.entry < y.entry;
  });
  auto quickCheck = [&](uint32_t k) {
    const Entry& e = entries_[k];
    ScanIndex::Check c{0, 0, 0, uint32_t(e.triggerStart) + e.triggerLength, e.length, k};
    if (e.noCompare || e.length < 8) {
      c.at = -static_cast<int32_t>(c.triggerBack);  // mask 0: nothing is tested here
      return c;
    }
    const uint8_t* b = entryData_.data() + e.dataOffset;
    const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
    // The eight bytes with the most given bits outside the window the scan looks for (the
    // first such eight), summed as the eight slide along the pattern.
    const uint32_t triggerEnd = uint32_t(e.triggerStart) + e.triggerLength;
    auto given = [&](uint32_t i) -> int {
      return (i < e.triggerStart || i >= triggerEnd) ? kBitsSet[m ? m[i] : 0xFF] : 0;
    };
    int bits = 0;
    for (uint32_t i = 0; i < 8; ++i) bits += given(i);
    uint32_t best = 0;
    int bestBits = bits;
    for (uint32_t q = 1; q + 8 <= e.length; ++q) {
      bits += given(q + 7) - given(q - 1);
      if (bits > bestBits) bestBits = bits, best = q;
    }
    for (uint32_t i = 0; i < 8; ++i) {
      c.mask |= uint64_t(m ? m[best + i] : 0xFF) << (8 * i);
      c.bytes |= uint64_t(b[best + i]) << (8 * i);
    }
    c.at = static_cast<int32_t>(best) - static_cast<int32_t>(c.triggerBack);
    return c;
  };

  size_t n4 = 0, n3 = 0, n2 = 0;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].group == keyed[i - 1].group && keyed[i].key == keyed[i - 1].key) continue;
    (keyed[i].group == 4 ? n4 : keyed[i].group == 3 ? n3 : n2)++;
  }
  idx->has4 = n4 > 0;
  idx->has3 = n3 > 0;
  idx->has2 = n2 > 0;
  if (idx->has4) {
    idx->filter4.init(n4);
    idx->table4.init(n4);
  }
  if (idx->has3) {
    idx->filter3.init(n3);
    idx->table3.init(n3);
  }
  if (idx->has2) idx->table2.init(n2);
  idx->directSlots = window_ <= 4;
  AnchorTable::Slot* slot = nullptr;  // the tables are sized once, so slots stay in place
  idx->anchors.reserve(keyed.size());
  idx->checks.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    // Sorted by window, the patterns and their table slots come in no memory order: ask for
    // them a few steps ahead.
    if (i + 8 < keyed.size()) {
      const Keyed& ahead = keyed[i + 8];
      __builtin_prefetch(&entries_[ahead.entry]);
      (ahead.group == 4 ? idx->table4 : ahead.group == 3 ? idx->table3 : idx->table2).prefetch(ahead.key);
      if (ahead.group == 4) idx->filter4.prefetch(ahead.key);
      if (ahead.group == 3) idx->filter3.prefetch(ahead.key);
    }
    if (i + 4 < keyed.size()) __builtin_prefetch(entryData_.data() + entries_[keyed[i + 4].entry].dataOffset);
    const Keyed& k = keyed[i];
    const bool sameAnchor = i > 0 && k.group == keyed[i - 1].group && k.key == keyed[i - 1].key &&
                            k.depth == keyed[i - 1].depth && k.node == keyed[i - 1].node;
    if (!sameAnchor) {
      AnchorTable& table = k.group == 4 ? idx->table4 : k.group == 3 ? idx->table3 : idx->table2;
      slot = &table.insert(k.key);
      if (slot->count == 0)
        slot->begin = static_cast<uint32_t>(idx->directSlots ? idx->checks.size() : idx->anchors.size());
      if (!idx->directSlots) ++slot->count;
      idx->anchors.push_back(ScanAnchor{static_cast<uint32_t>(idx->checks.size()), 0, k.depth, k.pathOffset});
      if (k.group == 4) idx->filter4.set(k.key);
      if (k.group == 3) idx->filter3.set(k.key);
      if (k.group == 2) idx->filter2[k.key >> 6] |= uint64_t(1) << (k.key & 63);
    }
    if (idx->directSlots) ++slot->count;
    idx->checks.push_back(quickCheck(k.entry));
    ++idx->anchors.back().entryCount;
    const uint32_t last2 = k.group == 4 ? k.key >> 16 : k.group == 3 ? k.key >> 8 : k.key;
    idx->suffix2[last2 >> 6] |= uint64_t(1) << (last2 & 63);
  }

  // Last three bytes of every searched window, hashed; while they are few, a two-byte window
  // stands for the 256 three-byte tails that end with it, otherwise the scan also looks its
  // pair up directly.
  size_t pairWindows = 0;
  for (const Keyed& k : keyed) pairWindows += k.depth < 3;
  const bool expandPairs = pairWindows <= 64;
  idx->pairsInGroups = !expandPairs && pairWindows > 0;
  size_t tails = 0;
  for (const Keyed& k : keyed) tails += k.depth >= 3 ? 1 : expandPairs ? 256 : 0;
  unsigned logBits = 16;
  while (logBits < 22 && (size_t(1) << logBits) < tails * 64) ++logBits;
  idx->tail3Shift = 32 - logBits;
  idx->tail3.assign((size_t(1) << logBits) / 64, 0);
  for (const Keyed& k : keyed) {
    for (uint32_t before = 0; before < (k.depth >= 3 ? 1u : expandPairs ? 256u : 0u); ++before) {
      const uint32_t last3 = k.depth >= 3 ? (k.group == 3 ? k.key : k.key >> 8) : before | k.key << 8;
      const uint32_t h = (last3 * 0x9E3779B1u) >> idx->tail3Shift;
      idx->tail3[h >> 6] |= uint64_t(1) << (h & 63);
    }
  }
  size_t set = 0;
  for (uint64_t word : idx->tail3) set += static_cast<size_t>(__builtin_popcountll(word));
  idx->sparseTails = set * 32 <= (size_t(1) << logBits);  // most groups of six pass none


  uint32_t longest = 0;
  for (const Entry& e : entries_) longest = std::max(longest, e.length);
  if (longest <= kLongestForRuns) {
    idx->steppingRuns = true;
    idx->runWithoutHits.fill(true);
    idx->runBack.fill(std::max<uint32_t>(window_, 4));  // the widest window looked up
    idx->runAhead.fill(1);
    for (const Entry& e : entries_) {
      const uint8_t* b = entryData_.data() + e.dataOffset;
      const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
      const uint8_t v = b[e.triggerStart];
      bool oneValue = true;  // only a window of one value can be found inside a run
      for (uint32_t i = e.triggerStart; i < uint32_t(e.triggerStart) + e.triggerLength; ++i)
        oneValue = oneValue && b[i] == v;
      if (!oneValue) continue;
      const uint32_t triggerBack = uint32_t(e.triggerStart) + e.triggerLength;
      idx->runBack[v] = std::max(idx->runBack[v], triggerBack);
      idx->runAhead[v] = std::max(idx->runAhead[v], e.length - triggerBack + 1);
      bool matchesRun = true;
      for (uint32_t i = 0; i < e.length && matchesRun; ++i) matchesRun = (v & (m ? m[i] : 0xFF)) == b[i];
      if (matchesRun) idx->runWithoutHits[v] = false;
    }
  }
  scan_ = std::move(idx);

}

// ---- scanning ----

bool PatternMatcher::matchesAt(const Entry& e, const uint8_t* region, size_t regionLength,
                               size_t s) const {
  if (e.noCompare) return true;
  if (e.length > regionLength - s) return false;  // the region ends inside the pattern
  const uint8_t* d = region + s;
  if (regionLength - s >= 8) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    if ((v & e.quickMask) != e.quickBytes) return false;
  }
  const uint8_t* b = entryData_.data() + e.dataOffset;
  if (!e.masked) return std::memcmp(d, b, e.length) == 0;
  const uint8_t* m = b + roundUp4(e.length);
  uint32_t k = 0;
  for (; k + 8 <= e.length; k += 8) {
    uint64_t dv, mv, bv;
    std::memcpy(&dv, d + k, 8);
    std::memcpy(&mv, m + k, 8);
    std::memcpy(&bv, b + k, 8);
    if ((dv & mv) != bv) return false;
  }
  for (; k < e.length; ++k)
    if ((d[k] & m[k]) != b[k]) return false;
  return true;
}

bool PatternMatcher::report(const Entry& e, size_t start, PatternHitArray& hits) {
  if (hits.count >= PatternHitArray::kCapacity) {
    fputs(kTooManyMatches, stdout);
    return false;
  }
  hits.hits[hits.count++] = PatternHit{e.id & 0x7FFFFFFF, static_cast<int32_t>(start),
                                       static_cast<uint16_t>(e.length)};
  return true;
}

bool PatternMatcher::verifyEntries(uint32_t first, uint32_t count, size_t cursorOffset,
                                   size_t regionLength, const uint8_t* region,
                                   PatternHitArray& hits) const {
  bool any = false;
  for (uint32_t i = first; i < first + count; ++i) {
    const Entry& e = entries_[i];
    if (cursorOffset < e.back) continue;  // the pattern would begin before the region
    const size_t s = cursorOffset - e.back;
    if (!matchesAt(e, region, regionLength, s)) continue;
    any = true;
    report(e, s, hits);
  }
  return any;
}

// Every anchor that ends with the byte at `position`, longest first, exactly the order in
// which the automaton meets a node and then its failure chain. With Reorder the hits go to
// the pending list instead, keyed by where the automaton would report them.
template <bool Reorder>
bool PatternMatcher::verifyAtPosition(const uint8_t* region, size_t regionLength,
                                      size_t position, PatternHitArray& hits,
                                      std::vector<PatternPendingHit>& pending) const {
  const ScanIndex& idx = *scan_;
  const size_t available = position + 1;
  uint32_t w = 0;
  for (size_t i = 0; i < 4 && i < available; ++i) w |= uint32_t(region[position - i]) << (24 - 8 * i);
  const size_t cursor = position + 1;
  bool any = false;
  auto verify = [&](uint32_t first, uint32_t count) {
    for (uint32_t x = first; x < first + count; ++x) {
      const ScanIndex::Check& c = idx.checks[x];
      if (cursor < c.triggerBack) continue;  // the pattern would begin before the region
      const size_t s = cursor - c.triggerBack;
      if (c.length > regionLength - s) continue;  // or end after it
      if (c.mask) {  // a short pattern has no eight bytes of its own to load
        uint64_t v;
        std::memcpy(&v, region + cursor + c.at, 8);
        if ((v & c.mask) != c.bytes) continue;
      }
      const uint32_t k = c.entry;
      const Entry& e = entries_[k];
      if (!matchesAt(e, region, regionLength, s)) continue;
      any = true;
      if (Reorder) {
        pending.push_back(PatternPendingHit{s + e.back - 1, s, k,
                                            static_cast<uint16_t>(65535 - e.anchorLength)});
        std::push_heap(pending.begin(), pending.end(), std::greater<>());
      } else {
        report(e, s, hits);
      }
    }
  };
  // The filters are tested first: a table probe is a likely cache miss, a filter bit is not.
  if (idx.has4 && available >= 4 && idx.filter4.test(w)) {
    if (const AnchorTable::Slot* s = idx.table4.find(w)) {
      if (idx.directSlots) {
        verify(s->begin, s->count);
      } else {
        for (uint32_t a = s->begin; a < s->begin + s->count; ++a) {
          const ScanAnchor& an = idx.anchors[a];
          if (an.depth > available) continue;
          if (an.depth > 4 && std::memcmp(region + cursor - an.depth, idx.anchorPaths.data() + an.pathOffset,
                                          an.depth - 4) != 0)
            continue;
          verify(an.firstEntry, an.entryCount);
        }
      }
    }
  }
  auto verifySlot = [&](const AnchorTable::Slot* s) {
    if (!s) return;
    if (idx.directSlots)
      verify(s->begin, s->count);
    else
      verify(idx.anchors[s->begin].firstEntry, idx.anchors[s->begin].entryCount);
  };
  if (idx.has3 && available >= 3 && idx.filter3.test(w >> 8)) verifySlot(idx.table3.find(w >> 8));
  if (idx.has2 && available >= 2 && ((idx.filter2[w >> 22] >> ((w >> 16) & 63)) & 1))
    verifySlot(idx.table2.find(w >> 16));
  return any;
}

// Reports the held hits whose automaton position is at most upTo, position by position, and
// pauses exactly where the automaton would: after a position that leaves more than
// kPauseAbove hits waiting.
bool PatternMatcher::releasePending(PatternScanState& state, size_t upTo,
                                    PatternHitArray& hits) const {
  auto& pending = state.pending;
  while (!pending.empty() && pending.front().reportAt <= upTo) {
    const uint64_t at = pending.front().reportAt;
    while (!pending.empty() && pending.front().reportAt == at) {
      std::pop_heap(pending.begin(), pending.end(), std::greater<>());
      const PatternPendingHit h = pending.back();
      pending.pop_back();
      report(entries_[h.entry], h.start, hits);
    }
    if (hits.count > PatternHitArray::kPauseAbove) {
      state.cursor = state.regionStart + at + 1;
      return true;
    }
  }
  return false;
}

template <bool Reorder, bool Has4, bool Has3, bool Has2>
void PatternMatcher::scanAnchors(PatternScanState& state, PatternHitArray& hits,
                                 const int32_t* stop) const {
  const ScanIndex& idx = *scan_;
  const uint8_t* region = state.regionStart;
  const size_t length = static_cast<size_t>(state.regionEnd - region);
  const size_t delay = idx.delay;
  size_t p = Reorder ? state.scanned : static_cast<size_t>(state.cursor - region);
  // Held hits may be released once the scan is `delay` positions past them.
  auto release = [&](size_t searchedUpTo) {  // positions [0, searchedUpTo) searched
    if (!Reorder || state.pending.empty()) return false;
    if (searchedUpTo >= length) return releasePending(state, length, hits);
    if (searchedUpTo < delay + 1) return false;
    return releasePending(state, searchedUpTo - 1 - delay, hits);
  };
  auto pauseHere = [&](size_t next) {
    if (Reorder)
      state.scanned = next;
    else
      state.cursor = region + next;
  };
  if (Reorder && release(p)) return;
  // Locals, so that the loop keeps its tables in registers instead of reloading them through
  // the index after every store.
  const uint64_t* const suffix2 = idx.suffix2.data();
  const uint64_t* const bits4 = idx.filter4.data();
  const uint64_t* const bits3 = idx.filter3.data();
  const uint64_t* const bits2 = idx.filter2.data();
  const unsigned shift4 = idx.filter4.shift(), shift3 = idx.filter3.shift();
  const bool sparse = idx.sparseTails;
  const uint64_t* const tail3 = idx.tail3.data();
  const unsigned shift3s = idx.tail3Shift;
  const bool pairsInGroups = idx.pairsInGroups;
  // The run of one value last measured: it reaches up to runEnd, and positions [skipFrom,
  // skipTo) inside it can hold no hit.
  const bool steppingRuns = idx.steppingRuns;
  size_t runEnd = 0, skipFrom = 0, skipTo = 0;
  // Called for a group at p (at least 2) of which some position passed the group test; moves
  // p past the part of a run that can hold no hit, if the group lies in one.
  auto stepOverRun = [&](size_t& p, size_t chunkEnd) {
    if (!steppingRuns) return false;
    if (p >= runEnd) {
      uint64_t x;
      std::memcpy(&x, region + p - 2, 8);
      const uint8_t v = static_cast<uint8_t>(x);
      const uint64_t all = v * 0x0101010101010101ull;
      if (x != all || !idx.runWithoutHits[v]) return false;
      const size_t back = idx.runBack[v], ahead = idx.runAhead[v];
      size_t start = p - 2;
      while (start > 0 && region[start - 1] == v && p - start < back) --start;
      runEnd = p + 6;
      for (uint64_t y; runEnd + 8 <= length && (std::memcpy(&y, region + runEnd, 8), y == all);) runEnd += 8;
      while (runEnd < length && region[runEnd] == v) ++runEnd;
      skipFrom = start + back;
      skipTo = runEnd > ahead ? runEnd - ahead : 0;
    }
    if (p < skipFrom || p >= skipTo) return false;
    p = std::min(skipTo, chunkEnd);
    return true;
  };
  auto candidate = [&](uint32_t w) {
    // Evaluated without branches: a mispredicted branch costs more than the extra loads.
    uint64_t c = 0;
    if (Has4) {
      const uint32_t h = (w * 0x9E3779B1u) >> shift4;
      c |= bits4[h >> 6] >> (h & 63);
    }
    if (Has3) {
      const uint32_t h = ((w >> 8) * 0x9E3779B1u) >> shift3;
      c |= bits3[h >> 6] >> (h & 63);
    }
    if (Has2) c |= bits2[w >> 22] >> ((w >> 16) & 63);
    return (c & (suffix2[w >> 22] >> ((w >> 16) & 63)) & 1) != 0;
  };
  auto afterHits = [&](size_t next) {
    if (Reorder) {
      if (release(next)) {
        state.scanned = next;
        return true;
      }
      return false;
    }
    if (hits.count > PatternHitArray::kPauseAbove) {
      state.cursor = region + next;
      return true;
    }
    return false;
  };
  // The first three positions have fewer bytes behind them than the filter word holds.
  for (; p < length && p < 3; ++p)
    if (verifyAtPosition<Reorder>(region, length, p, hits, state.pending) && afterHits(p + 1)) return;
  auto position = [&](size_t at) {  // true when the scan must return
    if (!candidate(load32(region + at - 3))) return false;
    if (!verifyAtPosition<Reorder>(region, length, at, hits, state.pending)) return false;
    if (afterHits(at + 1)) return true;
    if (stopRequested(stop)) {
      pauseHere(at + 1);
      return true;
    }
    return false;
  };
  while (p < length) {
    const size_t chunkEnd = std::min(length, p + kStopCheckStride);
    if (sparse) {
      // Groups of positions: the three bytes ending at each position are looked up together
      // in a hashed table of the last three bytes of every searched window; loads are
      // independent of one another, and the full test runs only where one passes. Eight
      // positions per step where the processor allows, else six per 8-byte load.
#if defined(__x86_64__)
      if (kWideGroups && chunkEnd >= 8 && length >= 14) {
        const size_t last = std::min(chunkEnd - 8, length - 14);
        while (p <= last) {
          uint32_t marked;
          p = nextMarkedGroup(region, p, last, tail3, shift3s, Has2 && pairsInGroups ? bits2 : nullptr, marked);
          if (marked && stepOverRun(p, chunkEnd)) continue;
          for (; marked; marked &= marked - 1)
            if (position(p + static_cast<size_t>(__builtin_ctz(marked)))) return;
          if (p <= last) p += 8;
        }
      }
#endif
      while (p + 6 <= chunkEnd) {
        uint64_t x;
        std::memcpy(&x, region + p - 2, 8);
        // Bit i: a searched window may end at position p + i. Where none may, the full test
        // could only fail, so only the marked positions get it, in order.
        uint64_t marked = 0;
        for (int i = 0; i < 6; ++i) {
          const uint32_t h = ((static_cast<uint32_t>(x >> (8 * i)) & 0xFFFFFF) * 0x9E3779B1u) >> shift3s;
          uint64_t bit = tail3[h >> 6] >> (h & 63);
          if (Has2 && pairsInGroups) {
            const uint32_t k = static_cast<uint32_t>(x >> (8 * i + 8)) & 0xFFFF;
            bit |= bits2[k >> 6] >> (k & 63);
          }
          marked |= (bit & 1) << i;
        }
        if (marked && stepOverRun(p, chunkEnd)) continue;
        for (; marked; marked &= marked - 1)
          if (position(p + static_cast<size_t>(__builtin_ctzll(marked)))) return;
        p += 6;
      }
    }
    for (; p < chunkEnd; ++p)
      if (position(p)) return;
    if (afterHits(p)) return;
    if (p < length && stopRequested(stop)) {
      pauseHere(p);
      return;
    }
  }
  if (Reorder) {
    state.scanned = length;
    if (release(length)) return;
  }
  state.cursor = state.regionEnd;
}

// The automaton walked byte by byte as built: the root step verifies a depth-2 node alone,
// deeper transitions verify the node and its whole failure chain.
void PatternMatcher::scanAutomaton(PatternScanState& state, PatternHitArray& hits,
                                   const int32_t* stop) const {
  const uint8_t* region = state.regionStart;
  const size_t length = static_cast<size_t>(state.regionEnd - region);
  size_t p = static_cast<size_t>(state.cursor - region);
  uint32_t node = state.node;
  auto save = [&] {
    state.cursor = region + p;
    state.node = node;
  };
  auto verifyNode = [&](uint32_t n) {
    verifyEntries(nodes_[n].firstOutput, nodes_[n].outputCount, p, length, region, hits);
  };
  while (p < length) {
    uint8_t c = region[p++];
    bool rootStep = node == 0;
    for (;;) {
      if (rootStep) {
        uint32_t d1 = childOf(0, c);
        if (p >= length) {
          node = 0;
          save();
          return;
        }
        c = region[p++];
        uint32_t d2 = d1 == kNoNode ? kNoNode : childOf(d1, c);
        if (d2 == kNoNode) continue;
        node = d2;
        verifyNode(node);
        if (hits.count > PatternHitArray::kPauseAbove || p >= length) {
          save();
          return;
        }
        c = region[p++];
        rootStep = false;
      }
      uint32_t next = childOf(node, c);
      while (next == kNoNode && node != 0) {
        node = nodes_[node].fail;
        if (node != 0) next = childOf(node, c);
      }
      if (next == kNoNode) {
        rootStep = true;  // reached the root: the root step takes the same byte
        continue;
      }
      node = next;
      for (uint32_t n = node; n != 0; n = nodes_[n].fail) verifyNode(n);
      break;
    }
    if (hits.count > PatternHitArray::kPauseAbove || stopRequested(stop)) {
      save();
      return;
    }
  }
  save();
}

void PatternMatcher::scanRegion(PatternScanState& state, PatternHitArray& hits,
                                const int32_t* stop) const {
  if (!built_ || !scan_ || nodes_.empty() || nodes_[0].kind == 0 || !state.regionStart) {
    state.cursor = state.regionEnd;
    return;
  }
  const ScanIndex& idx = *scan_;
  if (idx.walkAutomaton) return scanAutomaton(state, hits, stop);
  const int mode = (idx.reorder ? 8 : 0) | (idx.has4 ? 4 : 0) | (idx.has3 ? 2 : 0) | (idx.has2 ? 1 : 0);
  switch (mode) {
    case 15: return scanAnchors<true, true, true, true>(state, hits, stop);
    case 14: return scanAnchors<true, true, true, false>(state, hits, stop);
    case 13: return scanAnchors<true, true, false, true>(state, hits, stop);
    case 12: return scanAnchors<true, true, false, false>(state, hits, stop);
    case 11: return scanAnchors<true, false, true, true>(state, hits, stop);
    case 10: return scanAnchors<true, false, true, false>(state, hits, stop);
    case 9: return scanAnchors<true, false, false, true>(state, hits, stop);
    case 7: return scanAnchors<false, true, true, true>(state, hits, stop);
    case 6: return scanAnchors<false, true, true, false>(state, hits, stop);
    case 5: return scanAnchors<false, true, false, true>(state, hits, stop);
    case 4: return scanAnchors<false, true, false, false>(state, hits, stop);
    case 3: return scanAnchors<false, false, true, true>(state, hits, stop);
    case 2: return scanAnchors<false, false, true, false>(state, hits, stop);
    case 1: return scanAnchors<false, false, false, true>(state, hits, stop);
    default: state.cursor = state.regionEnd; return;
  }
}

// ---- saving ----

void PatternMatcher::save(std::vector<uint8_t>& out) const {
  if (!built_) {
    putLE32(out, 0);
    return;
  }
  putLE32(out, 1);
  out.push_back(window_);
  putLE32(out, static_cast<uint32_t>(entries_.size()));
  auto record = [&](uint32_t i) {
    putNodeRecord(out, nodes_[i].kind, nodes_[i].firstOutput, nodes_[i].outputCount);
  };
  auto body = [&](uint32_t i) {
    const Node& n = nodes_[i];
    if (n.kind == kTableKind) {
      std::array<uint64_t, 256> slots{};
      for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) slots[nodes_[c].key] = 1;
      for (uint64_t s : slots) putLE64(out, s);
    } else {
      for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) out.push_back(nodes_[c].key);
    }
    for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) record(c);
  };
  record(0);
  body(0);
  for (uint32_t i = 1; i < nodes_.size(); ++i) body(i);
  for (const Entry& e : entries_) {
    // The size word is 16 bits; a reader recomputes the size from the entry's own fields, so
    // a long masked pattern whose size does not fit still round-trips.
    putLE16(out, static_cast<uint16_t>(entrySize(e.length, e.masked)));
    putLE32(out, static_cast<uint32_t>(e.id));
    putLE32(out, e.length);
    putLE32(out, uint32_t(e.anchorStart) << 16 | e.anchorLength);
    const uint8_t* d = entryData_.data() + e.dataOffset;
    out.insert(out.end(), d, d + roundUp4(e.length) + (e.masked ? e.length : 0));
  }
}

int PatternMatcher::save(FILE* file, uint8_t key) const {
  if (!file) return 0;
  std::vector<uint8_t> block;
  save(block);
  xorBytes(block.data(), block.size(), key);
  return std::fwrite(block.data(), 1, block.size(), file) == block.size() ? 1 : 0;
}

// ---- loading ----

namespace {

// Bytes of pattern data the next count entries at the reader's position hold, as far as their
// headers can be read; only a size to reserve, the entries themselves are checked as they are
// taken.
size_t entryDataBytes(BoundedReader r, uint32_t count) {
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t id = 0, len = 0;
    if (!r.readLE32(r.position() + 2, id) || !r.readLE32(r.position() + 6, len) || len > 0xFFFF) break;
    const uint32_t dataBytes = roundUp4(len) + ((id & 0x80000000u) == 0 ? len : 0);
    if (!r.skip(14 + uint64_t(dataBytes))) break;
    total += dataBytes;
  }
  return static_cast<size_t>(total);
}

}  // namespace

bool PatternMatcher::parseBlock(BoundedReader& r) {
  uint32_t builtWord = 0;
  if (!r.nextLE32(builtWord)) return false;
  if (builtWord == 0) return true;
  if (builtWord != 1) return false;
  const uint8_t* head = r.next(5);
  if (!head) return false;
  window_ = head[0];
  const uint32_t count = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                         uint32_t(head[4]) << 24;
  // Every entry takes at least 14 bytes of the block; nothing is allocated beyond that.
  if (count > 0x7FFFFFFFu || uint64_t(count) * 14 > r.remaining()) return false;

  auto readRecord = [&](Node& n) {
    const uint8_t* rec = r.next(kNodeRecordSize);
    if (!rec) return false;
    n.kind = rec[0];
    if (n.kind > 3 && n.kind != kTableKind) return false;
    n.firstOutput = uint32_t(rec[32]) | uint32_t(rec[33]) << 8 | uint32_t(rec[34]) << 16 |
                    uint32_t(rec[35]) << 24;
    n.outputCount = uint32_t(rec[36]) | uint32_t(rec[37]) << 8 | uint32_t(rec[38]) << 16 |
                    uint32_t(rec[39]) << 24;
    return true;
  };

  nodes_.clear();
  // Every node is one record of the block, which bounds how many there can be; reserving that
  // much only claims address space, and spares copying the table each time it would grow.
  nodes_.reserve(static_cast<size_t>(std::min<uint64_t>(r.remaining() / kNodeRecordSize + 1, 0x7FFFFFFF)));
  nodes_.push_back(Node{});
  if (!readRecord(nodes_[0]) || nodes_[0].kind != kTableKind || nodes_[0].outputCount != 0)
    return false;
  uint64_t placed = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Every node is one 40-byte record of the block, so the node count is bounded by it.
    std::array<uint8_t, 256> keys;
    uint32_t childCount = 0;
    const uint8_t kind = nodes_[i].kind;
    if (kind == kTableKind) {
      const uint8_t* slots = r.next(256 * 8);
      if (!slots) return false;
      // Mostly zeros: eight slots are tested at once and skipped together.
      for (uint32_t group = 0; group < 256; group += 8) {
        uint64_t words[8];
        std::memcpy(words, slots + 8 * group, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) == 0) continue;
        for (uint32_t b = 0; b < 8; ++b)
          if (words[b] != 0) keys[childCount++] = static_cast<uint8_t>(group + b);
      }
    } else if (kind > 0) {
      const uint8_t* k = r.next(kind);
      if (!k) return false;
      for (uint32_t j = 0; j < kind; ++j) {
        if (j > 0 && k[j] <= k[j - 1]) return false;
        keys[childCount++] = k[j];
      }
    }
    if (uint64_t(childCount) * kNodeRecordSize > r.remaining()) return false;
    if (childCount && nodes_[i].depth >= window_) return false;  // anchors are at most W bytes
    nodes_[i].firstChild = static_cast<uint32_t>(nodes_.size());
    nodes_[i].childCount = childCount;
    const uint16_t depth = nodes_[i].depth;
    for (uint32_t j = 0; j < childCount; ++j) {
      Node child{};
      if (!readRecord(child)) return false;
      child.key = keys[j];
      child.depth = static_cast<uint16_t>(depth + 1);
      nodes_.push_back(child);
    }
    // Outputs take consecutive table ranges in node order and cover the table exactly.
    Node& n = nodes_[i];
    if (n.outputCount) {
      if (n.firstOutput != placed || n.outputCount > count - placed) return false;
      placed += n.outputCount;
    } else {
      n.firstOutput = 0;
    }
  }
  if (placed != count) return false;

  // Entries; each is checked against the node that owns it.
  // Entries come in table order (outputs were checked to be consecutive in node order), and
  // their bytes are measured first, so neither table grows by copying itself.
  entries_.clear();
  entries_.reserve(count);
  entryData_.clear();
  entryData_.resize(entryDataBytes(r, count));
  size_t dataUsed = 0;
  std::vector<uint8_t> path;
  std::vector<uint32_t> parent(nodes_.size(), 0);
  for (uint32_t i = 0; i < nodes_.size(); ++i)
    for (uint32_t c = nodes_[i].firstChild; c < nodes_[i].firstChild + nodes_[i].childCount; ++c)
      parent[c] = i;
  for (uint32_t i = 1; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (!n.outputCount) continue;
    path.assign(n.depth, 0);
    for (uint32_t x = i, d = n.depth; x != 0; x = parent[x]) path[--d] = nodes_[x].key;
    for (uint32_t k = n.firstOutput; k < n.firstOutput + n.outputCount; ++k) {
      uint32_t storedSize = 0, id = 0, len = 0, anchor = 0;
      uint16_t size16 = 0;
      if (!r.readLE16(r.position(), size16) || !r.skip(2)) return false;
      storedSize = size16;
      if (!r.nextLE32(id) || !r.nextLE32(len) || !r.nextLE32(anchor)) return false;
      if (k != entries_.size()) return false;
      Entry& e = entries_.emplace_back();
      e.id = static_cast<int32_t>(id);
      e.masked = (id & 0x80000000u) == 0;
      if ((id & 0x7FFFFFFFu) == 0 || len == 0 || len > 0xFFFF) return false;
      if ((entrySize(len, e.masked) & 0xFFFFu) != storedSize) return false;
      e.length = len;
      e.anchorStart = static_cast<uint16_t>(anchor >> 16);
      e.anchorLength = static_cast<uint16_t>(anchor);
      if (e.anchorLength != n.depth || uint32_t(e.anchorStart) + e.anchorLength > len) return false;
      const uint32_t dataBytes = roundUp4(len) + (e.masked ? len : 0);
      const uint8_t* d = r.next(dataBytes);
      if (!d) return false;
      // The anchor must be the node's own bytes, fully given, or the scan would report
      // patterns it never compared.
      if (std::memcmp(d + e.anchorStart, path.data(), n.depth) != 0) return false;
      if (e.masked) {
        const uint8_t* m = d + roundUp4(len);
        for (uint32_t j = 0; j < n.depth; ++j)
          if (m[e.anchorStart + j] != 0xFF) return false;
      }
      e.back = uint32_t(e.anchorStart) + e.anchorLength;
      e.noCompare = !e.masked && e.anchorLength < window_;
      if (e.noCompare && (e.anchorStart != 0 || e.anchorLength != len)) return false;
      // Measured over these same entries, so they fit; the check keeps a damaged block from
      // ever writing past the table.
      if (dataBytes > entryData_.size() - dataUsed) return false;
      e.dataOffset = static_cast<uint32_t>(dataUsed);
      std::memcpy(entryData_.data() + dataUsed, d, dataBytes);
      dataUsed += dataBytes;
    }
  }
  return true;
}

bool PatternMatcher::load(BoundedReader& reader) {
  if (!readBlock(reader)) return false;
  finishLoad();
  return true;
}

bool PatternMatcher::readBlock(BoundedReader& reader) {
  const uint8_t createdWindow = window_;
  clear();
  pending_.reset();
  if (!parseBlock(reader)) {
    clear();
    window_ = createdWindow;
    return false;
  }
  if (nodes_.empty()) pending_.reset(new PendingStore);  // an unbuilt block
  return true;
}

void PatternMatcher::finishLoad() {
  if (built_ || nodes_.empty()) return;
  computeFailureLinks();
  buildScanIndex();
  built_ = true;
}

int PatternMatcher::load(FILE* file, uint8_t key) {
  return loadScrambledBlock(file, key, [this](BoundedReader& reader) { return load(reader); });
}
