#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/PatternMatcherInternals.h"
#include "engines/LargePageAllocator.h"
#include "engines/SideBySide.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

using namespace pattern_matcher_detail;

namespace {

// A window with open bits (see WindowRarity::chooseMaskedWindow) is looked up as each value it
// allows: at most sixteen.
constexpr uint32_t kMostOpenWindowBits = 4;
constexpr double kMaskedWindowGain = 6;

constexpr std::array<uint8_t, 256> kBitsSet = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v)
    t[v] = static_cast<uint8_t>((v & 1) + (v >> 1 & 1) + (v >> 2 & 1) + (v >> 3 & 1) + (v >> 4 & 1) + (v >> 5 & 1) +
                                (v >> 6 & 1) + (v >> 7 & 1));
  return t;
}();

// Rough information content, in bits, of a byte value in the files the matcher sees (padding,
// text, frequent x86 opcodes); a window's rarity is the sum over its bytes, a repeated byte
// counting little. Only used to pick which window the scan looks for, never what it reports.
constexpr int byteRarityOf(uint8_t b) {
  if (b == 0x00) return 2;
  if (b == 0xFF || b == 0x20) return 4;
  if (b < 0x10) return 5;
  switch (b) {
    case 0x89:
    case 0x8B:
    case 0x8D:
    case 0x83:
    case 0x85:
    case 0xE8:
    case 0xCC:
    case 0x90:
    case 0xC3:
    case 0x41:
    case 0x48:
    case 0x4C:  // the prefixes of 64-bit code
      return 5;
    default:
      break;
  }
  // Words: a run of the most frequent letters is as common in text as padding is in code.
  for (const char c : {'e', 't', 'a', 'o', 'i', 'n', 's', 'r', 'h', 'l', 'c', 'd', 'u', 'm', 'f'})
    if (b == static_cast<uint8_t>(c)) return 4;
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
    for (size_t i = 0; i < tables_.size(); ++i)
      logTotal_[i] = tables_[i].total ? std::log2(double(tables_[i].total)) : 0;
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
  // A pattern whose fully given windows are all common (zeros, say) and whose other bytes are
  // split by nibble masks may do better with a window holding a few open bits: it is looked up
  // as every value it allows. Its rarity counts given bits only, from the byte values alone; it
  // replaces the chosen window only when it adds kMaskedWindowGain bits on top of best, since
  // each value it allows takes a key of its own.
  static void chooseMaskedWindow(const uint8_t* b, const uint8_t* m, uint32_t length, double best, uint16_t& start,
                                 uint16_t& width) {
    if (!m) return;
    auto byteBits = [&](uint32_t i) { return kByteRarity[b[i]] * kBitsSet[m[i]] / 8.0; };
    best += kMaskedWindowGain;
    for (uint32_t j = 0; j + 2 <= length; ++j) {
      for (uint32_t w = 2; w <= 4 && j + w <= length; ++w) {
        uint32_t open = 0;
        bool masked = false;
        for (uint32_t i = j; i < j + w; ++i) open += 8 - kBitsSet[m[i]], masked = masked || m[i] != 0xFF;
        if (!masked || open > kMostOpenWindowBits) continue;
        double bits = 0;
        for (uint32_t i = j; i < j + w; ++i) bits += byteBits(i);
        bits += byteBits(j + w - 2) + byteBits(j + w - 1);
        if (bits > best) {
          best = bits;
          start = static_cast<uint16_t>(j);
          width = static_cast<uint16_t>(w);
        }
      }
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

// The pair table serves sets of up to this many searched windows, with 4096 entries for every
// kPairBucketWindows of them, up to one entry per pair.
constexpr size_t kMostPairBucketWindows = 32768;
constexpr size_t kPairBucketWindows = 512;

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
    for (uint32_t c = nodes_[i].firstChild; c < nodes_[i].firstChild + nodes_[i].childCount; ++c) parent[c] = i;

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
    sideBySide(
        windows >= kWindowsWorthAThread, [&] { countWidths(4, 4); }, [&] { countWidths(2, 3); });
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
        const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
        rarity.chooseWindow(b, m, e.length, anchorBits + kTriggerGain, e.triggerStart, e.triggerLength);
        const double chosen = e.triggerStart == e.anchorStart && e.triggerLength == e.anchorLength
                                  ? anchorBits
                                  : rarity.score(b + e.triggerStart, e.triggerLength);
        WindowRarity::chooseMaskedWindow(b, m, e.length, chosen, e.triggerStart, e.triggerLength);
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
    sideBySide(
        half >= kWindowsWorthAThread / 2, [&] { chooseTriggers(1, middle); }, [&] { chooseTriggers(middle, end); });
  }

  std::vector<uint8_t> path;
  std::vector<uint32_t> keys;
  int64_t maxDelay = 0, maxAhead = 0;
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
      if (isSilenced(e)) continue;
      const uint32_t w = e.triggerLength;
      if (n.depth <= 4 && !e.noCompare) {
        maxDelay = std::max<int64_t>(maxDelay, int64_t(e.triggerStart) + e.triggerLength - e.back);
        maxAhead = std::max<int64_t>(maxAhead, int64_t(e.back) - e.triggerStart - e.triggerLength);
        if (e.triggerStart != e.anchorStart || e.triggerLength != e.anchorLength) idx->reorder = true;
      }
      if (w > 4) {
        keyed.push_back({4, load32(path.data() + w - 4), w, i, pathOffset, k});
        continue;
      }
      // The window's bytes, first byte lowest, as every value its masks allow.
      windowKeys(e, keys);
      for (const uint32_t key : keys) keyed.push_back({w, key, w, 0, pathOffset, k});
    }
  }
  idx->delay = static_cast<uint32_t>(maxDelay);
  idx->pendingSpan = static_cast<size_t>(maxDelay + maxAhead + 2);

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

  // The pair table (see ScanIndex::pairBuckets), left empty when the set is too large for it to
  // tell positions apart.
  if (!keyed.empty() && keyed.size() <= kMostPairBucketWindows) {
    // A window looked up by several keys is one window here.
    std::vector<uint32_t> windows;
    std::vector<bool> taken(entries_.size());
    for (const Keyed& k : keyed)
      if (!taken[k.entry]) taken[k.entry] = true, windows.push_back(k.entry);
    buildPairBuckets(*idx, windows);
  }

  uint32_t longest = 0;
  for (const Entry& e : entries_) longest = std::max(longest, e.length);
  if (longest <= kLongestForRuns) {
    idx->steppingRuns = true;
    idx->runWithoutHits.fill(true);
    idx->runBack.fill(std::max<uint32_t>(window_, 4));  // the widest window looked up
    idx->runAhead.fill(1);
    for (const Entry& e : entries_) {
      if (isSilenced(e)) continue;
      const uint8_t* b = entryData_.data() + e.dataOffset;
      const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
      const uint32_t triggerBack = uint32_t(e.triggerStart) + e.triggerLength;
      // Only a window that a run of one value fills can be found inside such a run: a window
      // with open bits may be filled by runs of several values.
      bool open = false;
      for (uint32_t i = e.triggerStart; i < triggerBack; ++i) open = open || (m && m[i] != 0xFF);
      for (uint32_t v = open ? 0 : b[e.triggerStart]; v <= (open ? 255u : b[e.triggerStart]); ++v) {
        bool fills = true;
        for (uint32_t i = e.triggerStart; i < triggerBack && fills; ++i) fills = (v & (m ? m[i] : 0xFF)) == b[i];
        if (!fills) continue;
        idx->runBack[v] = std::max(idx->runBack[v], triggerBack);
        idx->runAhead[v] = std::max(idx->runAhead[v], e.length - triggerBack + 1);
        bool matchesRun = true;
        for (uint32_t i = 0; i < e.length && matchesRun; ++i) matchesRun = (v & (m ? m[i] : 0xFF)) == b[i];
        if (matchesRun) idx->runWithoutHits[v] = false;
      }
    }
  }
  scan_ = std::move(idx);
  planRunChecks();
}

// A window is looked up with the four pairs of its pattern's bytes that end with its last byte
// and one, two and three bytes before it, each pair as every value its masks allow, when they
// allow a few. A pair that would take more values (or lies before the pattern) tests nothing:
// the entry byte it stands for is set in every entry for the window's bucket, and windows alike
// in that share buckets of their own.
void PatternMatcher::buildPairBuckets(ScanIndex& idx, const std::vector<uint32_t>& windows) const {
  constexpr uint32_t kMostFreeBits = 4;  // sixteen values
  struct Lead {
    std::array<uint8_t, 5> bytes{}, masks{};  // from the window's last byte back; 0: before the pattern
    uint32_t open = 0;                        // bit k: the pair ending k bytes before tests nothing
  };
  std::vector<Lead> lead(windows.size());
  std::array<size_t, 16> count{};
  for (size_t i = 0; i < windows.size(); ++i) {
    const Entry& e = entries_[windows[i]];
    const uint8_t* b = entryData_.data() + e.dataOffset;
    const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
    const uint32_t end = uint32_t(e.triggerStart) + e.triggerLength;
    Lead& l = lead[i];
    for (uint32_t n = 0; n < l.bytes.size() && n < end; ++n) {
      l.masks[n] = m ? m[end - 1 - n] : 0xFF;
      l.bytes[n] = b[end - 1 - n] & l.masks[n];
    }
    for (uint32_t back = 0; back < 4; ++back)
      if (16u - kBitsSet[l.masks[back]] - kBitsSet[l.masks[back + 1]] > kMostFreeBits) l.open |= 1u << back;
    ++count[l.open];
  }

  unsigned logEntries = 12;
  while (logEntries < 32 - kDirectPairShift && (kPairBucketWindows << (logEntries - 12)) < windows.size()) ++logEntries;
  idx.pairBucketShift = 32 - logEntries;
  idx.pairBuckets.assign(size_t(1) << logEntries, 0);

  // Groups of windows with the same open pairs, each with buckets by its share of the windows,
  // one at least. The pair a window ends with is given in full, so there are eight groups at
  // most.
  struct Group {
    uint32_t open;
    size_t count;
    uint32_t first = 0, buckets = 0;
  };
  std::vector<Group> groups;
  for (uint32_t open = 0; open < 16; ++open)
    if (count[open]) groups.push_back({open, count[open]});
  std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) { return x.count > y.count; });
  std::array<uint32_t, 16> groupOf{};
  uint32_t assigned = 0;
  for (uint32_t g = 0; g < groups.size(); ++g) {
    groupOf[groups[g].open] = g;
    groups[g].buckets =
        std::max<uint32_t>(1, static_cast<uint32_t>((8 * groups[g].count + windows.size() / 2) / windows.size()));
    assigned += groups[g].buckets;
  }
  while (assigned > 8) {  // taken back from the group with the most
    size_t most = 0;
    for (size_t g = 1; g < groups.size(); ++g) most = groups[g].buckets > groups[most].buckets ? g : most;
    --groups[most].buckets, --assigned;
  }
  groups[0].buckets += 8 - assigned;  // the largest
  for (uint32_t g = 0, at = 0; g < groups.size(); ++g) groups[g].first = at, at += groups[g].buckets;

  // Entry byte 2 holds the pair ending at the position, 1 and 0 the pairs ending one and two
  // bytes before it, 3 the pair ending three before.
  auto byteOf = [](uint32_t back) { return back == 3 ? 3u : 2u - back; };
  auto slot = [&](uint32_t pair) -> uint32_t& { return idx.pairBuckets[pairSlot(pair, idx.pairBucketShift)]; };
  uint32_t always = 0;
  for (const Group& g : groups)
    for (uint32_t x = g.first; x < g.first + g.buckets; ++x)
      for (uint32_t back = 0; back < 4; ++back)
        if (g.open >> back & 1) always |= 1u << (x + 8 * byteOf(back));
  std::vector<uint32_t> values[2];
  for (const Lead& l : lead) {
    const Group& g = groups[groupOf[l.open]];
    const uint32_t last = uint32_t(l.bytes[1]) | uint32_t(l.bytes[0]) << 8;
    const uint32_t bit = 1u << (g.first + ((last * 0x9E3779B1u) >> 16) % g.buckets);
    for (uint32_t back = 0; back < 4; ++back) {
      if (g.open >> back & 1) continue;
      // The pair's bytes, the earlier one low, each as every value its mask allows.
      for (uint32_t k = 0; k < 2; ++k) {
        values[k].clear();
        const uint8_t mask = l.masks[back + 1 - k], given = l.bytes[back + 1 - k];
        // The free bits' every subset over the given ones: no pass over all 256 values.
        const uint32_t open = ~uint32_t(mask) & 0xFF;
        if (given & open) continue;  // a given bit the mask clears: no value matches
        for (uint32_t subset = open;; subset = (subset - 1) & open) {
          values[k].push_back(given | subset);
          if (subset == 0) break;
        }
      }
      for (uint32_t low : values[0])
        for (uint32_t high : values[1]) slot(low | high << 8) |= bit << (8 * byteOf(back));
    }
  }
  for (uint32_t& e : idx.pairBuckets) e |= always;
}

bool PatternMatcher::isSilenced(const Entry& e) const {
  return !silenced_.empty() && std::binary_search(silenced_.begin(), silenced_.end(), e.id & 0x7FFFFFFF);
}

std::vector<PatternMatcher::ByteRun> PatternMatcher::byteRuns() const {
  std::vector<ByteRun> runs;
  if (!built_) return runs;
  for (const Entry& e : entries_) {
    if (e.length < 2) continue;
    const uint8_t* b = entryData_.data() + e.dataOffset;
    const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
    bool run = true;
    for (uint32_t i = 0; i < e.length && run; ++i) run = b[i] == b[0] && (!m || m[i] == 0xFF);
    if (run) runs.push_back(ByteRun{e.id & 0x7FFFFFFF, b[0], static_cast<uint16_t>(e.length), e.back});
  }
  std::sort(runs.begin(), runs.end(), [](const ByteRun& x, const ByteRun& y) { return x.id < y.id; });
  // A pattern id placed more than once is left out: its places need not agree.
  std::vector<ByteRun> once;
  for (size_t i = 0; i < runs.size(); ++i)
    if ((i == 0 || runs[i - 1].id != runs[i].id) && (i + 1 == runs.size() || runs[i + 1].id != runs[i].id))
      once.push_back(runs[i]);
  return once;
}

std::vector<PatternMatcher::DenseWindow> PatternMatcher::denseWindows() const {
  std::vector<DenseWindow> dense;
  if (!built_ || !scan_) return dense;
  std::vector<int32_t> placed;
  for (const Entry& e : entries_) placed.push_back(e.id & 0x7FFFFFFF);
  std::sort(placed.begin(), placed.end());
  for (const Entry& e : entries_) {
    const int32_t id = e.id & 0x7FFFFFFF;
    const auto [first, last] = std::equal_range(placed.begin(), placed.end(), id);
    if (e.triggerLength < 2 || last - first != 1) continue;
    const uint8_t* b = entryData_.data() + e.dataOffset;
    const uint8_t* m = e.masked ? b + roundUp4(e.length) : nullptr;
    bool oneValue = true;  // and fully given
    for (uint32_t i = e.triggerStart; i < uint32_t(e.triggerStart) + e.triggerLength; ++i)
      oneValue = oneValue && b[i] == b[e.triggerStart] && (!m || m[i] == 0xFF);
    if (!oneValue) continue;
    DenseWindow w{id, std::vector<uint8_t>(b, b + e.length), std::vector<uint8_t>(e.length, 0xFF)};
    if (e.masked) w.mask.assign(b + roundUp4(e.length), b + roundUp4(e.length) + e.length);
    dense.push_back(std::move(w));
  }
  std::sort(dense.begin(), dense.end(), [](const DenseWindow& x, const DenseWindow& y) { return x.id < y.id; });
  return dense;
}

bool PatternMatcher::silence(std::vector<int32_t> ids) {
  if (!built_ || !scan_ || scan_->walkAutomaton) return false;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids == silenced_) return true;
  silenced_ = std::move(ids);
  buildScanIndex();
  return true;
}

void PatternMatcher::windowKeys(const Entry& e, std::vector<uint32_t>& keys) const {
  const uint8_t* b = entryData_.data() + e.dataOffset + e.triggerStart;
  const uint8_t* m = e.masked ? entryData_.data() + e.dataOffset + roundUp4(e.length) + e.triggerStart : nullptr;
  keys.assign(1, 0);
  for (uint32_t i = 0; i < e.triggerLength; ++i) {
    const uint32_t open = m ? ~uint32_t(m[i]) & 0xFF : 0;
    const size_t before = keys.size();
    // The open bits' every subset over the given ones.
    for (uint32_t subset = open;; subset = (subset - 1) & open) {
      for (size_t k = 0; k < before; ++k) keys.push_back(keys[k] | ((uint32_t(b[i]) & ~open) | subset) << (8 * i));
      if (subset == 0) break;
    }
    keys.erase(keys.begin(), keys.begin() + static_cast<long>(before));
  }
}
