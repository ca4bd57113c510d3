// The matcher against a plain reference model of gapped signatures, over buffers whose parts
// repeat densely.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "support/MatcherBuild.h"

namespace {

using matcher_test::buildMatcher;
using matcher_test::Bytes;
using matcher_test::Sig;

// ---- dense repeats against a plain reference ----

// A gapped signature as the reference sees it: parts, gaps (max 0 means open: 65536), and the
// accepted first-part starts [from, from + width].
struct RefSig {
  std::vector<Bytes> parts;
  std::vector<Bytes> masks;  // per part, 0x00 for a byte left open ("??"); none: all given
  std::vector<std::pair<int, int>> gaps;
  size_t from = 0;
  size_t width = SIZE_MAX;

  std::string location() const { return width == SIZE_MAX ? "*" : std::to_string(from) + "," + std::to_string(width); }
  std::string pattern() const {
    std::string out;
    char two[3];
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p) {
        out += "{" + std::to_string(gaps[p - 1].first);
        if (gaps[p - 1].second) out += "-" + std::to_string(gaps[p - 1].second);
        out += "}";
      }
      for (size_t i = 0; i < parts[p].size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", parts[p][i]);
        out += open(p, i) ? "??" : two;
      }
    }
    return out;
  }

  bool open(size_t part, size_t i) const { return part < masks.size() && masks[part][i] == 0; }

  // Whether some chain of part occurrences with every gap in range starts where the location
  // accepts it: reachable part ends, part by part, with a running count of ends for the window.
  bool foundIn(const Bytes& data) const {
    const size_t n = data.size();
    std::vector<uint8_t> ends(n + 1, 0);
    auto occursAt = [&](size_t p, size_t at) {
      if (at + parts[p].size() > n) return false;
      for (size_t i = 0; i < parts[p].size(); ++i)
        if (!open(p, i) && data[at + i] != parts[p][i]) return false;
      return true;
    };
    for (size_t at = 0; at < n; ++at)
      if (at >= from && at - from <= width && occursAt(0, at)) ends[at + parts[0].size()] = 1;
    for (size_t p = 1; p < parts.size(); ++p) {
      std::vector<size_t> before(n + 2, 0);  // before[i]: reachable ends below i
      for (size_t i = 0; i <= n; ++i) before[i + 1] = before[i] + ends[i];
      const size_t lo = static_cast<size_t>(gaps[p - 1].first);
      const size_t hi = gaps[p - 1].second ? static_cast<size_t>(gaps[p - 1].second) : 65536;
      std::vector<uint8_t> next(n + 1, 0);
      for (size_t at = lo; at < n; ++at) {
        const size_t newest = at - lo, oldest = at > hi ? at - hi : 0;
        if (oldest <= newest && before[newest + 1] - before[oldest] && occursAt(p, at)) next[at + parts[p].size()] = 1;
      }
      ends.swap(next);
    }
    for (uint8_t e : ends)
      if (e) return true;
    return false;
  }
};

struct DenseCase {
  const char* name;
  uint32_t seed;
  Bytes period;    // the buffer repeats these bytes
  int noiseEvery;  // a random byte about this often (0: none)
  bool openGaps;
  size_t size = 0x30000;
  // Parts cut as from zero-filled data: longer, their first four bytes given, and a byte
  // after those left open now and then, with gaps narrow enough to be searched.
  bool maskedParts = false;
};

// Parts that repeat every one to three bytes put every part at thousands of places inside its
// gap window, so each match id holds thousands of scattered ends; the result must still equal
// the plain reference, with narrow locations that accept a handful of starts.
const std::vector<DenseCase> kDenseCases = {
    {"PeriodTwo", 1, {0x41, 0x42}, 0, false},
    {"PeriodTwoNoisy", 2, {0x41, 0x42}, 97, false},
    {"PeriodThreeOpenGaps", 3, {0x41, 0x42, 0x43}, 211, true},
    {"ZerosNoisy", 4, {0x00}, 53, false},
    {"SmallAlphabet", 5, {}, 0, true},
    // Longer than the span a match id's bitmap of ends covers, so the bitmap wraps around.
    {"PeriodTwoOpenGapsPastBitmapSpan", 6, {0x41, 0x42}, 301, true, 0xA0000},
    // Short zero runs between random bytes: many parts are runs, answered from the buffer.
    {"ZeroRunsAmidNoise", 7, {0x00}, 7, false},
    {"ZeroRunsAmidNoiseOpenGaps", 8, {0x00}, 19, true},
    // First parts mostly of zeros with open bytes, which the scan finds densely: the parts
    // after them search the buffer for them, where every gap allows a narrow window.
    {"MaskedZeroPartsAmidNoise", 9, {0x00}, 7, false, 0x30000, true},
    {"MaskedZeroPartsSparseNoise", 10, {0x00}, 29, false, 0x30000, true},
    {"MaskedSpacePartsAmidText", 11, {0x20, 0x20, 0x20, 0x41}, 5, false, 0x30000, true},
};

class DenseRepeats : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseRepeats, SameAsPlainReference) {
  const DenseCase& c = GetParam();
  std::mt19937 rng(c.seed);
  Bytes data(c.size);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = c.period.empty() ? static_cast<uint8_t>(0x41 + rng() % 3) : c.period[i % c.period.size()];
    if (c.noiseEvery && rng() % static_cast<uint32_t>(c.noiseEvery) == 0) data[i] = static_cast<uint8_t>(rng());
  }
  std::vector<RefSig> refs;
  for (int i = 0; i < 40; ++i) {
    RefSig r;
    const int parts = 1 + static_cast<int>(rng() % 3);
    size_t at = rng() % (data.size() - 2048);
    for (int p = 0; p < parts; ++p) {
      const size_t len = c.maskedParts ? 5 + rng() % 6 : 2 + rng() % 5;
      // Mostly cut from the data so the parts hit; now and then a part that may not occur.
      Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + len));
      if (rng() % 6 == 0) part.back() = static_cast<uint8_t>(rng());
      r.parts.push_back(part);
      if (c.maskedParts) {
        Bytes mask(len, 0xFF);
        for (size_t i = 4; i < len; ++i)
          if (rng() % 3 == 0) mask[i] = 0;
        r.masks.push_back(mask);
      }
      at += len;
      if (p + 1 < parts) {
        const int lo = static_cast<int>(rng() % 120);
        const int widest = c.maskedParts ? 80 : 200;  // searched below 64 end positions
        const int hi = c.openGaps && rng() % 2 ? 0 : lo + static_cast<int>(rng() % widest);
        r.gaps.push_back({lo, hi});
        at += static_cast<size_t>(lo) + rng() % 50;
      }
    }
    if (rng() % 2) {
      r.from = rng() % data.size();
      r.width = rng() % 4;
    }
    refs.push_back(r);
  }
  TempDir dir;
  std::vector<Sig> sigs;
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < refs.size(); ++i) {
    sigs.push_back({static_cast<int32_t>(i + 1), refs[i].location(), refs[i].pattern()});
    if (refs[i].foundIn(data)) expected.push_back(static_cast<uint32_t>(i + 1));
  }
  auto m = buildMatcher(dir, sigs);
  const int32_t stop = 0;
  const std::vector<uint32_t> got = m->match(data.data(), data.size(), nullptr, &stop, false);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(expected.empty());
  EXPECT_LT(expected.size(), refs.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseRepeats, ::testing::ValuesIn(kDenseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
