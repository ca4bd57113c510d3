#include "engines/matcher/PatternMatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Hit {
  int32_t id;
  int32_t offset;
  uint16_t length;
  bool operator==(const Hit& o) const { return id == o.id && offset == o.offset && length == o.length; }
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{id " << h.id << " @" << h.offset << " len " << h.length << "}";
}

// What a caller of scanRegion sees: every batch emptied before resuming.
struct ScanResult {
  std::vector<Hit> hits;
  size_t batches = 0;
  bool operator==(const ScanResult& o) const { return hits == o.hits && batches == o.batches; }
};

ScanResult scanWith(const PatternMatcher& m, const Bytes& data, size_t chunk = 0) {
  ScanResult r;
  auto arr = std::make_unique<PatternHitArray>();
  PatternScanState st(m);
  const size_t step = chunk ? chunk : std::max<size_t>(data.size(), 1);
  for (size_t off = 0; off < data.size() || (off == 0 && data.empty()); off += step) {
    const size_t len = std::min(step, data.size() - off);
    st.setRegion(data.data() + off, len);
    do {
      arr->count = 0;
      m.scanRegion(st, *arr, nullptr);
      for (int32_t i = 0; i < arr->count; ++i)
        r.hits.push_back(
            {arr->hits[i].patternId, static_cast<int32_t>(arr->hits[i].offset + off), arr->hits[i].length});
      if (arr->count) ++r.batches;
    } while (st.cursor != st.regionEnd);
    if (data.empty()) break;
  }
  return r;
}

// A straightforward model of the matcher's documented behaviour, written without its data
// structures: anchors chosen literally (100 histogram passes, then clean windows, then the
// rightmost short windows), and at each data position every anchor that ends there, longest
// first, each anchor's patterns in table order, verified byte by byte.
//
// Documented quirks the model reproduces on purpose:
//  - a pattern whose only fully given runs are single bytes has no anchor and is never found;
//  - a one-byte anchor is reported only where the automaton is at depth two or more both at
//    that byte and at the byte before it (it is never verified from the root step);
//  - a match never spans two regions, and a hit must lie wholly inside its region;
//  - hits are reported in order of the anchor's last byte, not of the pattern's start;
//  - a scan pauses once more than 9000 hits wait; more than 10000 waiting hits are dropped.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(unsigned window) : W(window) {}

  int add(const Bytes& bytes, const Bytes* mask) {
    for (const P& p : pats)
      if (p.bytes == bytes && p.masked == (mask != nullptr) && (!mask || p.mask == *mask)) return p.id;
    P p;
    p.bytes = bytes;
    p.masked = mask != nullptr;
    if (mask) p.mask = *mask;
    p.id = static_cast<int>(pats.size()) + 1;
    pats.push_back(p);
    return p.id;
  }

  void build() {
    std::sort(pats.begin(), pats.end(), [](const P& a, const P& b) {
      if (a.bytes.size() != b.bytes.size()) return a.bytes.size() < b.bytes.size();
      if (a.bytes != b.bytes) return a.bytes < b.bytes;
      if (a.masked != b.masked) return a.masked;
      return a.mask < b.mask;
    });
    for (P& p : pats) p.chosen = false, p.aStart = 0, p.aLen = 0;
    for (int pass = 0; pass < 100; ++pass) {
      long hist[256] = {};
      for (P& p : pats)
        if (!p.chosen && p.bytes.size() >= W)
          for (size_t j = 0; j + W <= p.bytes.size(); ++j)
            if (good(p, j)) ++hist[p.bytes[j]];
      int best = 0;
      for (int b = 1; b < 256; ++b)
        if (hist[b] > hist[best]) best = b;
      for (P& p : pats) {
        if (p.chosen || p.bytes.size() < W) continue;
        for (size_t j = 0; j + W <= p.bytes.size(); ++j)
          if (good(p, j) && p.bytes[j] == best) {
            p.aStart = j, p.aLen = W, p.chosen = true;
            break;
          }
      }
    }
    for (P& p : pats) {
      if (p.chosen) continue;
      if (p.bytes.size() >= W) {
        for (size_t j = 0; j + W <= p.bytes.size(); ++j)
          if (clean(p, j, W)) {
            p.aStart = j, p.aLen = W, p.chosen = true;
            break;
          }
      } else if (clean(p, 0, p.bytes.size())) {
        p.aStart = 0, p.aLen = p.bytes.size(), p.chosen = true;
      }
    }
    for (size_t n = W; n >= 2; --n)
      for (P& p : pats) {
        if (p.chosen) continue;
        for (size_t j = 0; j + n <= p.bytes.size(); ++j)
          if (clean(p, j, n)) p.aStart = j, p.aLen = n, p.chosen = true;
      }
    anchors.clear();
    prefixes.clear();
    for (size_t k = 0; k < pats.size(); ++k) {
      const P& p = pats[k];
      if (p.aLen == 0) continue;
      std::string a(p.bytes.begin() + p.aStart, p.bytes.begin() + p.aStart + p.aLen);
      anchors[a].push_back(k);
      for (size_t i = 1; i <= a.size(); ++i) prefixes.insert(a.substr(0, i));
    }
  }

  ScanResult scan(const Bytes& data, size_t chunk = 0) const {
    ScanResult r;
    const size_t step = chunk ? chunk : std::max<size_t>(data.size(), 1);
    for (size_t off = 0; off < data.size(); off += step) {
      const size_t len = std::min(step, data.size() - off);
      const uint8_t* d = data.data() + off;
      size_t waiting = 0;
      auto depthAt = [&](size_t i) {
        for (size_t k = std::min<size_t>(i + 1, W); k >= 1; --k)
          if (prefixes.count(std::string(d + i + 1 - k, d + i + 1))) return k;
        return size_t(0);
      };
      for (size_t i = 0; i < len; ++i) {
        const size_t depth = depthAt(i);
        const bool oneByteReported = depth >= 2 && i >= 1 && depthAt(i - 1) >= 2;
        for (size_t n = std::min<size_t>(i + 1, W); n >= 1; --n) {
          if (n == 1 && !oneByteReported) break;
          auto it = anchors.find(std::string(d + i + 1 - n, d + i + 1));
          if (it == anchors.end()) continue;
          for (size_t k : it->second) {
            const P& p = pats[k];
            const size_t back = p.aStart + p.aLen;
            if (i + 1 < back) continue;
            const size_t s = i + 1 - back;
            if (s + p.bytes.size() > len) continue;
            bool ok = true;
            for (size_t j = 0; j < p.bytes.size() && ok; ++j)
              ok = p.masked ? (d[s + j] & p.mask[j]) == p.bytes[j] : d[s + j] == p.bytes[j];
            if (!ok) continue;
            if (waiting == 10000) continue;  // dropped, with the warning
            r.hits.push_back({p.id, static_cast<int32_t>(s + off), static_cast<uint16_t>(p.bytes.size())});
            ++waiting;
          }
        }
        if (waiting > 9000) {
          ++r.batches;
          waiting = 0;
        }
      }
      if (waiting) ++r.batches;
    }
    return r;
  }

  // Ids of the patterns that got no anchor.
  std::set<int> unanchored() const {
    std::set<int> ids;
    for (const P& p : pats)
      if (p.aLen == 0) ids.insert(p.id);
    return ids;
  }

 private:
  struct P {
    Bytes bytes, mask;
    bool masked = false;
    int id = 0;
    bool chosen = false;
    size_t aStart = 0, aLen = 0;
  };
  bool clean(const P& p, size_t j, size_t n) const {
    for (size_t i = j; i < j + n; ++i)
      if (p.masked && p.mask[i] != 0xFF) return false;
    return true;
  }
  bool good(const P& p, size_t j) const {
    if (!clean(p, j, W)) return false;
    for (size_t i = j + 1; i < j + W; ++i)
      if (p.bytes[i] == p.bytes[j]) return false;
    return true;
  }

  size_t W;
  std::vector<P> pats;
  std::map<std::string, std::vector<size_t>> anchors;
  std::set<std::string> prefixes;
};

Bytes fileBytes(const char* path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() > limit) b.resize(limit);
  return b;
}

struct DiffCase {
  const char* name;
  unsigned window;
  int patterns;
  int minLen, maxLen;
  double maskedShare;   // share of patterns that carry a mask
  double freeByte;      // chance that a byte of a masked pattern is not fully given
  int alphabet;         // data and random-pattern byte values 0..alphabet-1 (256: all)
  int oneBytePatterns;  // one-byte patterns make one-byte anchors
  bool realData;        // scan /bin/ls instead of generated bytes
  size_t dataSize;
  size_t regionSize;     // 0: one region
  double zeroShare = 0;  // share of zero bytes in generated data (common-byte anchors)
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class PatternMatcherDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(PatternMatcherDifferential, MatchesReferenceAndSurvivesSaveLoad) {
  const DiffCase& c = GetParam();
  std::mt19937 rng(12345 + c.patterns + c.window);
  Bytes data;
  if (c.realData) {
    data = fileBytes("/bin/ls", c.dataSize);
    ASSERT_FALSE(data.empty());
  } else {
    data.resize(c.dataSize);
    for (auto& b : data) b = static_cast<uint8_t>(rng() % c.alphabet);
    for (auto& b : data)
      if (std::uniform_real_distribution<>(0, 1)(rng) < c.zeroShare) b = 0;
  }

  PatternMatcher m(static_cast<uint8_t>(c.window));
  ReferenceMatcher ref(c.window);
  auto randomPattern = [&](Bytes& bytes, Bytes& mask, bool& masked) {
    const int len = c.minLen + static_cast<int>(rng() % (c.maxLen - c.minLen + 1));
    bytes.resize(len);
    if (rng() % 3 != 0 && data.size() > static_cast<size_t>(len)) {
      const size_t at = rng() % (data.size() - len);  // most patterns occur in the data
      std::copy(data.begin() + at, data.begin() + at + len, bytes.begin());
    } else {
      for (auto& b : bytes) b = static_cast<uint8_t>(rng() % c.alphabet);
    }
    masked = std::uniform_real_distribution<>(0, 1)(rng) < c.maskedShare;
    mask.assign(len, 0xFF);
    if (masked) {
      static const uint8_t kinds[] = {0x00, 0xF0, 0x0F};
      for (auto& mk : mask)
        if (std::uniform_real_distribution<>(0, 1)(rng) < c.freeByte) mk = kinds[rng() % 3];
      for (int i = 0; i < len; ++i) bytes[i] &= mask[i];
    }
  };
  std::vector<std::pair<Bytes, Bytes>> added;
  for (int i = 0; i < c.patterns; ++i) {
    Bytes bytes, mask;
    bool masked;
    randomPattern(bytes, mask, masked);
    const int got = m.addPattern(static_cast<uint16_t>(bytes.size()), bytes.data(), masked ? mask.data() : nullptr);
    const int want = ref.add(bytes, masked ? &mask : nullptr);
    ASSERT_EQ(got, want) << "pattern " << i;
    if (i % 7 == 0) {  // repeats keep their ids
      ASSERT_EQ(m.addPattern(static_cast<uint16_t>(bytes.size()), bytes.data(), masked ? mask.data() : nullptr), want);
    }
  }
  for (int i = 0; i < c.oneBytePatterns; ++i) {
    const uint8_t b = static_cast<uint8_t>(rng() % c.alphabet);
    ASSERT_EQ(m.addPattern(1, &b, nullptr), ref.add(Bytes{b}, nullptr));
  }
  m.build();
  ref.build();

  const ScanResult want = ref.scan(data, c.regionSize);
  const ScanResult got = scanWith(m, data, c.regionSize);
  ASSERT_EQ(got.hits.size(), want.hits.size());
  for (size_t i = 0; i < want.hits.size(); ++i) ASSERT_EQ(got.hits[i], want.hits[i]) << "hit " << i;
  EXPECT_EQ(got.batches, want.batches);
  EXPECT_GT(want.hits.size(), 0u) << "the case should exercise verification";

  // Every scan path the processor offers finds the same, the plain one included.
  for (int level = 0; level < 2; ++level) {
    PatternMatcher::capWideScan(level);
    EXPECT_EQ(scanWith(m, data, c.regionSize), got) << "wide scan capped at " << level;
  }
  PatternMatcher::capWideScan(2);

  // Patterns without an anchor never appear.
  const std::set<int> lost = ref.unanchored();
  for (const Hit& h : got.hits) EXPECT_EQ(lost.count(h.id), 0u);

  std::vector<uint8_t> block;
  m.save(block);
  PatternMatcher loaded(4);
  BoundedReader reader(block.data(), block.size());
  ASSERT_TRUE(loaded.load(reader));
  EXPECT_EQ(reader.position(), block.size());
  EXPECT_EQ(loaded.window(), c.window);
  EXPECT_EQ(scanWith(loaded, data, c.regionSize), got);
  std::vector<uint8_t> again;
  loaded.save(again);
  EXPECT_EQ(again, block);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PatternMatcherDifferential,
    ::testing::Values(DiffCase{"random_unmasked", 4, 300, 2, 24, 0.0, 0.0, 256, 0, false, 60000, 0},
                      DiffCase{"random_masked", 4, 300, 2, 30, 0.6, 0.3, 256, 0, false, 60000, 0},
                      DiffCase{"small_alphabet", 4, 400, 2, 12, 0.5, 0.25, 4, 0, false, 20000, 0},
                      DiffCase{"dense_masks_short_anchors", 4, 300, 3, 16, 1.0, 0.55, 6, 0, false, 20000, 0},
                      DiffCase{"one_byte_anchors", 4, 200, 2, 12, 0.5, 0.3, 5, 3, false, 20000, 0},
                      DiffCase{"one_byte_anchors_wide", 4, 300, 2, 30, 0.5, 0.3, 256, 4, false, 40000, 0},
                      DiffCase{"regions", 4, 300, 2, 20, 0.4, 0.3, 8, 0, false, 30000, 997},
                      DiffCase{"real_bytes", 4, 1500, 4, 40, 0.3, 0.2, 256, 0, true, 150000, 0},
                      DiffCase{"real_bytes_regions_one_byte", 4, 800, 2, 40, 0.3, 0.2, 256, 2, true, 100000, 4096},
                      // Nearly every pattern masked, half bytes open throughout: the bytes leading up to the
                      // searched windows are looked up as every value their masks allow, or not at all.
                      DiffCase{"real_bytes_open_halves", 4, 1200, 5, 24, 0.9, 0.35, 256, 0, true, 120000, 8192},
                      // Thousands of patterns cut from one file share many windows, so most are searched
                      // through another window than their anchor.
                      DiffCase{"real_bytes_shared_windows", 4, 4000, 2, 40, 0.3, 0.2, 256, 0, true, 120000, 65536},
                      DiffCase{"window_6", 6, 300, 2, 24, 0.4, 0.2, 6, 0, false, 20000, 0},
                      DiffCase{"window_2", 2, 200, 2, 10, 0.4, 0.2, 8, 0, false, 20000, 0},
                      DiffCase{"many_hits_pause", 4, 60, 2, 4, 0.5, 0.3, 2, 0, false, 40000, 0},
                      // Anchors full of zeros are searched through rarer windows and reordered.
                      DiffCase{"zero_heavy", 4, 400, 4, 30, 0.4, 0.3, 256, 0, false, 60000, 0, 0.6},
                      DiffCase{"zero_heavy_regions_pause", 4, 300, 4, 12, 0.5, 0.3, 40, 0, false, 60000, 3000, 0.8},
                      // Long patterns searched through windows thousands of bytes from their anchors: held
                      // hits lie further apart than the hold has buckets.
                      DiffCase{"long_patterns_far_windows", 4, 120, 8, 6000, 0.4, 0.3, 256, 0, false, 80000, 0, 0.7},
                      // Every pattern masked and zeros everywhere: many patterns' only whole pairs are zeros,
                      // and they are searched through windows with a few open bits, looked up by each value.
                      DiffCase{"nibble_masks_zero_pairs", 4, 600, 8, 24, 1.0, 0.45, 256, 0, false, 80000, 4096, 0.5},
                      // More windows than the pair table serves: the hashed tails mark the positions.
                      DiffCase{"real_bytes_large_set", 4, 24000, 4, 40, 0.3, 0.3, 256, 0, true, 60000, 32768}),
    [](const ::testing::TestParamInfo<DiffCase>& i) { return std::string(i.param.name); });

// Long runs of one byte value (zero fill, padding) between ordinary bytes: patterns that
// reach into a run from either side are found, and so is every hit inside a run when some
// pattern matches the run itself, however many match it at each position (the scan then
// pauses inside runs).
struct RunCase {
  const char* name;
  std::vector<Bytes> runMatching;  // patterns made of one value, each matching inside its runs
  // Patterns with masks that match inside runs too, (bytes, mask): not made of one value.
  std::vector<std::pair<Bytes, Bytes>> maskedMatching = {};
  uint8_t window = 4;
};

// count patterns of lengths 5, 6, ... of value v, each with one byte of open low bits
// somewhere, all of which match inside every run of v.
std::vector<std::pair<Bytes, Bytes>> maskedRunParts(uint8_t v, int count) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (int i = 0; i < count; ++i) {
    const size_t length = 5 + static_cast<size_t>(i);
    Bytes bytes(length, v), mask(length, 0xFF);
    const size_t open = 4 + static_cast<size_t>(i) % (length - 4);
    mask[open] = 0xF0;
    bytes[open] &= 0xF0;
    out.emplace_back(bytes, mask);
  }
  return out;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class PatternMatcherRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(PatternMatcherRuns, MatchReference) {
  std::mt19937 rng(777);
  Bytes data;
  const uint8_t values[] = {0x00, 0xFF, 0xCC};
  while (data.size() < 150000) {
    for (size_t n = 20 + rng() % 400; n > 0; --n) data.push_back(static_cast<uint8_t>(rng()));
    data.insert(data.end(), 1 + rng() % 3000, values[rng() % 3]);
  }
  PatternMatcher m(GetParam().window);
  ReferenceMatcher ref(GetParam().window);
  auto add = [&](const Bytes& bytes, const Bytes* mask) {
    ASSERT_EQ(m.addPattern(static_cast<uint16_t>(bytes.size()), bytes.data(), mask ? mask->data() : nullptr),
              ref.add(bytes, mask));
  };
  for (int i = 0; i < 600; ++i) {
    const size_t len = 4 + rng() % 37;
    const size_t at = rng() % (data.size() - len);
    Bytes bytes(data.begin() + at, data.begin() + at + len);
    if (std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes[0]; })) continue;
    Bytes mask(len, 0xFF);
    const bool masked = rng() % 3 == 0;
    if (masked)
      for (size_t j = 0; j < len; ++j)
        if (rng() % 5 == 0) mask[j] = 0xF0, bytes[j] &= 0xF0;
    add(bytes, masked ? &mask : nullptr);
  }
  // Windows made of one value, found everywhere in a run unless the rest of the pattern
  // differs from it.
  add(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x41}, nullptr);
  add(Bytes{0x37, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr);
  const Bytes halfMask = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF};
  add(Bytes{0xCC, 0xCC, 0xCC, 0xCC, 0x0D, 0xCC}, &halfMask);
  // Long ones whose only other byte is half given, so that they are searched through the run.
  Bytes zerosAfter(40, 0x00), zerosAfterMask(40, 0xFF);
  zerosAfter[0] = 0x40, zerosAfterMask[0] = 0xF0;
  add(zerosAfter, &zerosAfterMask);
  Bytes onesBefore(36, 0xFF), onesBeforeMask(36, 0xFF);
  onesBefore[35] = 0x0C, onesBeforeMask[35] = 0x0F;
  add(onesBefore, &onesBeforeMask);
  for (int high = 1; high < 16; ++high) {  // given bytes only at the end: found far into a run
    Bytes bytes(29, 0x00), mask(29, 0xF0);
    bytes[0] = static_cast<uint8_t>(high << 4);
    std::fill(mask.begin() + 21, mask.end(), 0xFF);
    add(bytes, &mask);
  }
  for (const auto& [bytes, mask] : GetParam().maskedMatching) add(bytes, &mask);
  for (const Bytes& p : GetParam().runMatching) add(p, nullptr);
  m.build();
  ref.build();
  for (size_t region : {size_t(0), size_t(4096)}) {
    const ScanResult want = ref.scan(data, region);
    const ScanResult got = scanWith(m, data, region);
    ASSERT_EQ(got.hits.size(), want.hits.size()) << "regions of " << region;
    for (size_t i = 0; i < want.hits.size(); ++i) ASSERT_EQ(got.hits[i], want.hits[i]) << "hit " << i;
    EXPECT_EQ(got.batches, want.batches);
    for (int level = 0; level < 2; ++level) {  // runs stepped over from every scan path
      PatternMatcher::capWideScan(level);
      EXPECT_EQ(scanWith(m, data, region), got) << "wide scan capped at " << level;
    }
    PatternMatcher::capWideScan(2);
  }

  // The patterns made of one value left out of the scan: every other hit stays, in its order.
  std::vector<int32_t> runIds;
  for (const PatternMatcher::ByteRun& run : m.byteRuns()) {
    runIds.push_back(run.id);
    EXPECT_EQ(run.length, GetParam().runMatching[runIds.size() - 1].size());
  }
  ASSERT_EQ(runIds.size(), GetParam().runMatching.size());
  ASSERT_TRUE(m.silence(runIds));
  for (size_t region : {size_t(0), size_t(4096)}) {
    ScanResult want = ref.scan(data, region);
    std::erase_if(want.hits, [&](const Hit& h) { return std::count(runIds.begin(), runIds.end(), h.id) != 0; });
    ASSERT_EQ(scanWith(m, data, region).hits, want.hits) << "regions of " << region;
  }
  ASSERT_TRUE(m.silence({}));
  EXPECT_EQ(scanWith(m, data, 4096), ref.scan(data, 4096));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PatternMatcherRuns,
    ::testing::Values(RunCase{"no_pattern_matches_a_run", {}}, RunCase{"zero_runs_match", {Bytes(12, 0x00)}},
                      RunCase{"padding_runs_match", {Bytes{0xCC, 0xCC, 0xCC}, Bytes(9, 0xFF)}},
                      // Mostly zeros with a masked byte, the way parts cut from zero-filled
                      // data look: found at every position of a run without being one value.
                      RunCase{"masked_parts_match_zero_runs",
                              {Bytes(4, 0x00)},
                              {{Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}},
                               {Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF}},
                               {Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF}}}},
                      // Enough of them at each position of a run that the scan pauses inside it.
                      RunCase{"many_match_each_position", {Bytes(6, 0xCC)}, maskedRunParts(0x00, 40)},
                      // Anchors longer than four bytes: runs with hits are searched byte by byte.
                      RunCase{"zero_runs_match_window_6", {Bytes(12, 0x00)}, maskedRunParts(0x00, 4), 6}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// ---- documented behaviours, one table ----

struct Pattern {
  Bytes bytes;
  Bytes mask;  // empty: no mask
};

TEST(PatternMatcher, IdsAndDuplicates) {
  PatternMatcher m(4);
  const Bytes abc = {1, 2, 3, 4, 5};
  const Bytes maskA = {0xFF, 0xF0, 0xFF, 0xFF, 0xFF};
  const Bytes maskB = {0xFF, 0xFF, 0x0F, 0xFF, 0xFF};
  EXPECT_EQ(m.addPattern(5, abc.data(), nullptr), 1);
  EXPECT_EQ(m.addPattern(5, abc.data(), nullptr), 1);       // same unmasked pattern
  EXPECT_EQ(m.addPattern(5, abc.data(), maskA.data()), 2);  // same bytes, masked
  EXPECT_EQ(m.addPattern(5, abc.data(), maskB.data()), 3);  // another mask
  EXPECT_EQ(m.addPattern(5, abc.data(), maskA.data()), 2);
  EXPECT_EQ(m.addPattern(3, abc.data(), nullptr), 4);
  m.build();
  EXPECT_TRUE(m.built());
  EXPECT_EQ(m.addPattern(2, abc.data(), nullptr), -1);
  EXPECT_EQ(m.count(), 4);
}

struct EdgeCase {
  const char* name;
  std::vector<Pattern> patterns;
  Bytes data;
  std::vector<Hit> expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class PatternMatcherEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PatternMatcherEdges, Reports) {
  const EdgeCase& c = GetParam();
  PatternMatcher m(4);
  for (const Pattern& p : c.patterns)
    m.addPattern(static_cast<uint16_t>(p.bytes.size()), p.bytes.data(), p.mask.empty() ? nullptr : p.mask.data());
  m.build();
  EXPECT_EQ(scanWith(m, c.data).hits, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternMatcherEdges,
    ::testing::Values(EdgeCase{"short_pattern_found_whole",
                               {{{0x10, 0x20}, {}}, {{0x10, 0x20, 0x30}, {}}},
                               {0x00, 0x10, 0x20, 0x30, 0x10, 0x20},
                               {{1, 1, 2}, {2, 1, 3}, {1, 4, 2}}},
                      EdgeCase{"second_byte_free_anchor_is_last_four",
                               {{{0x41, 0x00, 0x42, 0x43, 0x44, 0x45}, {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}},
                               {0x99, 0x41, 0x77, 0x42, 0x43, 0x44, 0x45, 0x41, 0x42, 0x42, 0x43, 0x44, 0x45},
                               {{1, 1, 6}, {1, 7, 6}}},
                      EdgeCase{"nibble_masks",
                               {{{0x40, 0x05, 0x11, 0x22, 0x33, 0x44}, {0xF0, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF}}},
                               {0x4A, 0xB5, 0x11, 0x22, 0x33, 0x44, 0x5A, 0xB5, 0x11, 0x22, 0x33, 0x44},
                               {{1, 0, 6}}},
                      EdgeCase{"hit_must_lie_in_region",
                               {{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {}},
                                {{0x00, 0x0A, 0x0B, 0x0C, 0x0D}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}}},
                               {0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0x05},
                               {}},
                      EdgeCase{"one_byte_pattern_needs_a_deep_state",
                               // The one-byte pattern 0x33 is reported only after 0x11 0x22 0x33 (depth 3
                               // at 0x33 and depth 2 at the byte before), never from the root step.
                               {{{0x33}, {}}, {{0x11, 0x22, 0x33, 0x44}, {}}},
                               {0x33, 0x00, 0x33, 0x11, 0x22, 0x33, 0x00, 0x33},
                               {{1, 5, 1}}},
                      EdgeCase{"unanchorable_never_found",
                               {{{0x41, 0x00, 0x42, 0x00, 0x43}, {0xFF, 0x00, 0xFF, 0x00, 0xFF}}, {{0x41, 0x42}, {}}},
                               {0x41, 0x01, 0x42, 0x01, 0x43, 0x41, 0x42},
                               {{2, 5, 2}}},
                      EdgeCase{"longer_anchor_first_at_same_end",
                               {{{0x01, 0x02, 0x03, 0x04}, {}},
                                {{0x03, 0x04}, {}},
                                {{0x00, 0x02, 0x03, 0x04}, {0x00, 0xFF, 0xFF, 0xFF}}},
                               {0x01, 0x02, 0x03, 0x04},
                               {{1, 0, 4}, {3, 0, 4}, {2, 2, 2}}}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

TEST(PatternMatcher, UnbuiltAndEmptyFindNothing) {
  const Bytes data = {1, 2, 3, 4, 5, 6};
  PatternMatcher empty(4);
  empty.build();
  EXPECT_FALSE(empty.built());
  EXPECT_TRUE(scanWith(empty, data).hits.empty());
  PatternMatcher unbuilt(4);
  unbuilt.addPattern(4, data.data(), nullptr);
  EXPECT_TRUE(scanWith(unbuilt, data).hits.empty());
}

TEST(PatternMatcher, TooManyHitsAtOnePositionKeepsTenThousand) {
  // 10001 masked patterns that all match the same 8 bytes and share one anchor.
  PatternMatcher m(4);
  Bytes mask = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  for (int i = 0; i < 10001; ++i) {
    Bytes p = {0x51, 0x52, 0x53, 0x54, 0, 0, 0, 0};
    Bytes mk = mask;
    mk[4] = static_cast<uint8_t>(i + 1);  // distinct masks over zero bytes
    mk[5] = static_cast<uint8_t>((i + 1) >> 8);
    ASSERT_EQ(m.addPattern(8, p.data(), mk.data()), i + 1);
  }
  m.build();
  const Bytes data = {0x51, 0x52, 0x53, 0x54, 0, 0, 0, 0};
  auto arr = std::make_unique<PatternHitArray>();
  PatternScanState st(m);
  st.setRegion(data.data(), data.size());
  ::testing::internal::CaptureStdout();
  m.scanRegion(st, *arr, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(arr->count, 10000);
  EXPECT_EQ(out,
            "\n\n\n\n==============\nWarning: Too many matches found! Ignoring the rest!\n"
            "================\n\n");
}

TEST(PatternMatcher, MoreThan65535PatternsOnOneAnchorAreAllKept) {
  // 70000 patterns share the anchor 01 02 03 04; a 16-bit output count would lose the ones
  // placed after the first 65535 (and keep only 70000 - 65536 of them).
  PatternMatcher m(4);
  std::vector<Bytes> pats;
  for (int i = 0; i < 70000; ++i) {
    Bytes p = {0x01,
               0x02,
               0x03,
               0x04,
               static_cast<uint8_t>(0x10 + i % 200),
               static_cast<uint8_t>(0x10 + (i / 200) % 200),
               static_cast<uint8_t>(0x10 + i / 40000),
               0xEE};
    pats.push_back(p);
    ASSERT_EQ(m.addPattern(8, p.data(), nullptr), i + 1);
  }
  m.build();
  ASSERT_EQ(m.count(), 70000);
  Bytes data;
  for (int i : {0, 65534, 65535, 65536, 69999}) data.insert(data.end(), pats[i].begin(), pats[i].end());
  std::vector<Hit> expected;
  int at = 0;
  for (int i : {0, 65534, 65535, 65536, 69999}) expected.push_back({i + 1, 8 * at++, 8});
  EXPECT_EQ(scanWith(m, data).hits, expected);

  std::vector<uint8_t> block;
  m.save(block);
  PatternMatcher loaded(4);
  BoundedReader reader(block.data(), block.size());
  ASSERT_TRUE(loaded.load(reader));
  EXPECT_EQ(scanWith(loaded, data).hits, expected);
}

TEST(PatternMatcher, StopFlagEndsTheScan) {
  PatternMatcher m(4);
  const Bytes p = {0x61, 0x62, 0x63, 0x64};
  m.addPattern(4, p.data(), nullptr);
  m.build();
  Bytes data(1 << 20, 0);
  for (size_t i = 0; i + 4 <= data.size(); i += 1024) std::copy(p.begin(), p.end(), data.begin() + i);
  const int32_t stop = 1;
  auto arr = std::make_unique<PatternHitArray>();
  PatternScanState st(m);
  st.setRegion(data.data(), data.size());
  m.scanRegion(st, *arr, &stop);
  EXPECT_LE(arr->count, 1);
  EXPECT_NE(st.cursor, st.regionEnd);
}

// ---- the saved block ----

PatternMatcher& smallMatcher(PatternMatcher& m) {
  const std::vector<Pattern> pats = {
      {{0x10, 0x11, 0x12, 0x13, 0x14}, {}},
      {{0x20, 0x21, 0x00, 0x23, 0x24, 0x25}, {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}},
      {{0x30, 0x31}, {}},
      {{0x10, 0x11, 0x12, 0x13, 0x15}, {}},
  };
  for (const Pattern& p : pats)
    m.addPattern(static_cast<uint16_t>(p.bytes.size()), p.bytes.data(), p.mask.empty() ? nullptr : p.mask.data());
  m.build();
  return m;
}

TEST(PatternMatcherBlock, EveryTruncationIsRefused) {
  PatternMatcher m(4);
  std::vector<uint8_t> block;
  smallMatcher(m).save(block);
  for (size_t cut = 0; cut < block.size(); ++cut) {
    PatternMatcher loaded(4);
    BoundedReader reader(block.data(), cut);
    ASSERT_FALSE(loaded.load(reader)) << "cut at " << cut;
    EXPECT_FALSE(loaded.built());
  }
}

TEST(PatternMatcherBlock, FileRoundTripWithKeyAndUnbuiltBlock) {
  char path[] = "/tmp/vexo_pm_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+b");
  PatternMatcher m(4), unbuilt(4);
  smallMatcher(m);
  ASSERT_EQ(unbuilt.save(f, 0x5C), 1);
  ASSERT_EQ(m.save(f, 0x5C), 1);
  std::fputc(0x77, f);  // whatever follows the blocks stays for the next reader
  std::rewind(f);
  PatternMatcher a(4), b(4);
  ASSERT_EQ(a.load(f, 0x5C), 1);
  EXPECT_FALSE(a.built());
  EXPECT_EQ(std::ftell(f), 4);
  ASSERT_EQ(b.load(f, 0x5C), 1);
  EXPECT_EQ(std::fgetc(f), 0x77);
  const Bytes data = {0x10, 0x11, 0x12, 0x13, 0x15, 0x20, 0x21, 0x99, 0x23, 0x24, 0x25, 0x30, 0x31};
  EXPECT_EQ(scanWith(b, data), scanWith(m, data));
  EXPECT_EQ(scanWith(b, data).hits.size(), 3u);
  std::fclose(f);
  std::remove(path);
}

// Offsets inside the small matcher's block: header 9, root record 40, root slots 2048.
struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class PatternMatcherCorruptBlock : public ::testing::TestWithParam<Corruption> {};

TEST_P(PatternMatcherCorruptBlock, IsRefused) {
  PatternMatcher m(4);
  std::vector<uint8_t> block;
  smallMatcher(m).save(block);
  GetParam().apply(block);
  PatternMatcher loaded(4);
  BoundedReader reader(block.data(), block.size());
  EXPECT_FALSE(loaded.load(reader));
  EXPECT_FALSE(loaded.built());
}

size_t firstChildRecord() { return 9 + 40 + 2048; }
size_t entriesStart(const std::vector<uint8_t>& block) {
  // Entries follow the last node body; the first entry of the small matcher is the 2-byte
  // pattern (table order puts nodes in breadth-first order): find its size word 16.
  for (size_t i = block.size(); i-- > 1;)
    if (block[i - 1] == 16 && block[i] == 0 && i + 10 < block.size() && block[i + 5] == 2 && block[i + 6] == 0 &&
        block[i + 7] == 0)
      return i - 1;
  return 0;
}

INSTANTIATE_TEST_SUITE_P(
    Mutations, PatternMatcherCorruptBlock,
    ::testing::Values(Corruption{"built_word_2", [](auto& b) { b[0] = 2; }},
                      Corruption{"count_huge", [](auto& b) { b[5] = 0xFF, b[6] = 0xFF, b[7] = 0xFF, b[8] = 0x7F; }},
                      Corruption{"count_one_more", [](auto& b) { b[5] += 1; }},
                      Corruption{"root_kind_0", [](auto& b) { b[9] = 0; }},
                      Corruption{"child_kind_7", [](auto& b) { b[firstChildRecord()] = 7; }},
                      Corruption{"output_count_high_half",
                                 [](auto& b) {
                                   // Record of the node 30 31: after the root's three children and the
                                   // bodies of those three table nodes, each with one child record.
                                   const size_t rec = firstChildRecord() + 3 * 40 + 3 * (2048 + 40) - 40;
                                   ASSERT_EQ(b[rec + 36], 1);
                                   b[rec + 38] = 1;
                                 }},
                      Corruption{"root_has_outputs", [](auto& b) { b[9 + 36] = 1; }},
                      Corruption{"entry_anchor_moved",
                                 [](auto& b) {
                                   size_t e = entriesStart(b);
                                   ASSERT_NE(e, 0u);
                                   b[e + 10] ^= 1;  // anchor length 2 -> 3
                                 }},
                      Corruption{"entry_size_wrong",
                                 [](auto& b) {
                                   size_t e = entriesStart(b);
                                   ASSERT_NE(e, 0u);
                                   b[e] = 20;
                                 }},
                      Corruption{"entry_bytes_differ_from_anchor",
                                 [](auto& b) {
                                   size_t e = entriesStart(b);
                                   ASSERT_NE(e, 0u);
                                   b[e + 14] ^= 0x40;
                                 }},
                      Corruption{"entry_id_zero",
                                 [](auto& b) {
                                   size_t e = entriesStart(b);
                                   ASSERT_NE(e, 0u);
                                   b[e + 2] = 0, b[e + 3] = 0, b[e + 4] = 0, b[e + 5] = 0x80;
                                 }}),
    [](const ::testing::TestParamInfo<Corruption>& i) { return std::string(i.param.name); });

}  // namespace
