// The matcher against libyara on the same signatures written as hex-string rules with jumps and
// nibble wildcards: over buffers small enough to be scanned whole, and with "*" locations, both
// must report the same set of signatures.
#include <gtest/gtest.h>
#include <yara.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "common/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Part {
  Bytes bytes;
  Bytes mask;  // 0xFF, 0xF0, 0x0F per byte
};

struct Sig {
  std::vector<Part> parts;
  std::vector<std::pair<int, int>> gaps;
};

std::string token(uint8_t b, uint8_t m) {
  static const char hex[] = "0123456789ABCDEF";
  std::string t;
  t += (m & 0xF0) ? hex[b >> 4] : '?';
  t += (m & 0x0F) ? hex[b & 0x0F] : '?';
  return t;
}

int yaraCallback(YR_SCAN_CONTEXT*, int message, void* data, void* ctx) {
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    const auto* rule = static_cast<YR_RULE*>(data);
    static_cast<std::set<uint32_t>*>(ctx)->insert(static_cast<uint32_t>(std::stoul(rule->identifier + 1)));
  }
  return CALLBACK_CONTINUE;
}

// Our matcher and libyara compiled from the same signatures: ours in our grammar with "*"
// locations, libyara's as one hex-string rule per signature (rule rN for id N).
class BothEngines {
 public:
  explicit BothEngines(const std::vector<Sig>& sigs) : matcher("Test") {
    matcher.setPath(dir.file("m"));
    EXPECT_EQ(matcher.create(), 1);
    std::string rules;
    for (size_t i = 0; i < sigs.size(); ++i) {
      std::string ours, theirs;
      for (size_t p = 0; p < sigs[i].parts.size(); ++p) {
        if (p) {
          ours +=
              "{" + std::to_string(sigs[i].gaps[p - 1].first) + "-" + std::to_string(sigs[i].gaps[p - 1].second) + "}";
          theirs +=
              "[" + std::to_string(sigs[i].gaps[p - 1].first) + "-" + std::to_string(sigs[i].gaps[p - 1].second) + "] ";
        }
        for (size_t k = 0; k < sigs[i].parts[p].bytes.size(); ++k) {
          const std::string t = token(sigs[i].parts[p].bytes[k], sigs[i].parts[p].mask[k]);
          ours += t;
          theirs += t + " ";
        }
      }
      std::string loc = "*";
      std::string compiled = ours;  // addSignature upper-cases its text in place
      EXPECT_EQ(matcher.addSignature(static_cast<int32_t>(i + 1), loc, compiled, true), 1) << ours;
      texts.push_back(ours + "  vs  { " + theirs + "}");
      rules += "rule r" + std::to_string(i + 1) + " { strings: $a = { " + theirs + "} condition: $a }\n";
    }
    matcher.save();

    EXPECT_EQ(yr_initialize(), ERROR_SUCCESS);
    YR_COMPILER* compiler = nullptr;
    EXPECT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
    EXPECT_EQ(yr_compiler_add_string(compiler, rules.c_str(), nullptr), 0);
    EXPECT_EQ(yr_compiler_get_rules(compiler, &compiled), ERROR_SUCCESS);
    yr_compiler_destroy(compiler);
  }
  ~BothEngines() {
    if (compiled) yr_rules_destroy(compiled);
    yr_finalize();
  }
  BothEngines(const BothEngines&) = delete;
  BothEngines& operator=(const BothEngines&) = delete;

  bool ready() const { return compiled != nullptr; }

  // Both engines' match sets over data; returns libyara's so callers can check there were hits.
  std::set<uint32_t> compare(const Bytes& data, const std::string& label) {
    const int32_t stop = 0;
    const std::vector<uint32_t> got = matcher.match(data.data(), data.size(), nullptr, &stop, false);
    std::set<uint32_t> expected;
    EXPECT_EQ(yr_rules_scan_mem(compiled, data.data(), data.size(), 0, yaraCallback, &expected, 0), ERROR_SUCCESS);
    // Each difference named with both texts of its signature, not as two long id lists.
    const std::set<uint32_t> ours(got.begin(), got.end());
    for (uint32_t id : ours)
      EXPECT_TRUE(expected.count(id)) << label << ": only we found " << id << " " << texts[id - 1];
    for (uint32_t id : expected)
      EXPECT_TRUE(ours.count(id)) << label << ": only libyara found " << id << " " << texts[id - 1];
    return expected;
  }

 private:
  TempDir dir;
  BinarySignatureMatcher matcher;
  std::vector<std::string> texts;  // by id - 1
  YR_RULES* compiled = nullptr;
};

uint8_t randomMask(std::mt19937& rng, bool masks, size_t k) {
  // Masks only after the first four bytes, so every part keeps a fully given run.
  if (masks && k >= 4 && rng() % 3 == 0) return (rng() & 1) ? 0xF0 : 0x0F;
  return 0xFF;
}

std::pair<int, int> randomGap(std::mt19937& rng, int maxGap) {
  const int lo = static_cast<int>(rng() % static_cast<uint32_t>(maxGap / 2 + 1));
  return {lo, lo + static_cast<int>(rng() % static_cast<uint32_t>(maxGap / 2 + 1))};
}

Sig randomSig(std::mt19937& rng, int maxParts, int maxGap, bool masks) {
  Sig s;
  const int parts = 1 + static_cast<int>(rng() % static_cast<uint32_t>(maxParts));
  for (int p = 0; p < parts; ++p) {
    Part part;
    const size_t n = 4 + rng() % 6;
    for (size_t k = 0; k < n; ++k) {
      const auto b = static_cast<uint8_t>(rng());
      const uint8_t m = randomMask(rng, masks, k);
      part.bytes.push_back(b & m);
      part.mask.push_back(m);
    }
    s.parts.push_back(part);
    if (p) s.gaps.push_back(randomGap(rng, maxGap));
  }
  return s;
}

struct CompareCase {
  const char* name;
  uint32_t seed;
  int signatures;
  int maxParts;
  int maxGap;
  bool masks;
};

const std::vector<CompareCase> kCases = {
    {"SingleParts", 1, 400, 1, 0, false},
    {"SinglePartsMasked", 2, 400, 1, 0, true},
    {"GappedNarrow", 3, 300, 3, 8, false},
    {"GappedWide", 4, 300, 4, 200, true},
};

class YaraComparison : public ::testing::TestWithParam<CompareCase> {};

TEST_P(YaraComparison, SameSignaturesFound) {
  const CompareCase& c = GetParam();
  std::mt19937 rng(c.seed);
  std::vector<Sig> sigs;
  for (int i = 0; i < c.signatures; ++i) sigs.push_back(randomSig(rng, c.maxParts, c.maxGap, c.masks));
  BothEngines engines(sigs);
  ASSERT_TRUE(engines.ready());

  for (int round = 0; round < 12; ++round) {
    Bytes data(0x10000 + rng() % 0x40000);
    for (auto& b : data) b = static_cast<uint8_t>(rng() & 0x0F);  // small alphabet: near misses
    // Plant signatures, some with a gap just outside their range or a part missing.
    for (int k = 0; k < 40; ++k) {
      const Sig& s = sigs[rng() % sigs.size()];
      size_t at = rng() % (data.size() - 2048);
      for (size_t p = 0; p < s.parts.size(); ++p) {
        if (p && rng() % 8 == 0) break;
        for (size_t j = 0; j < s.parts[p].bytes.size(); ++j)
          data[at + j] = static_cast<uint8_t>((s.parts[p].bytes[j] & s.parts[p].mask[j]) |
                                              (static_cast<uint8_t>(rng()) & ~s.parts[p].mask[j]));
        at += s.parts[p].bytes.size();
        if (p + 1 < s.parts.size()) {
          const auto [lo, hi] = s.gaps[p];
          at += static_cast<size_t>(lo) + rng() % static_cast<uint32_t>(hi - lo + 3);
        }
      }
    }
    EXPECT_FALSE(engines.compare(data, "round " + std::to_string(round)).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, YaraComparison, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Real files hold long runs of zeros, repeated instruction sequences and text: signatures cut from
// them hit many times and in overlapping chains, which random buffers rarely produce. Signatures
// made of zero parts inside long zero runs (e.g. 00000000{87-134}1200000000{64-109}6A1500000000
// in libsqlite3) were once dropped by a bound on the chain state.
TEST(YaraComparisonRealFiles, SameSignaturesFound) {
  const char* paths[] = {"/bin/ls", "/usr/bin/cmake", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                         "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0", "/usr/share/common-licenses/GPL-3"};
  std::vector<std::pair<std::string, Bytes>> files;
  for (const char* path : paths) {
    FILE* f = std::fopen(path, "rb");
    if (!f) continue;
    Bytes data(BinarySignatureMatcher::kWholeScanLimit);
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    if (data.size() >= 4096) files.emplace_back(path, std::move(data));
  }
  if (files.empty()) GTEST_SKIP() << "no sample files on this machine";

  std::mt19937 rng(16);
  std::vector<Sig> sigs;
  for (int i = 0; i < 600; ++i) {
    if (i % 4 == 3) {
      sigs.push_back(randomSig(rng, 3, 40, true));
      continue;
    }
    // Cut parts and gaps from a run of one file; masks and gap ranges still cover the cut.
    const Bytes& data = files[rng() % files.size()].second;
    // Gaps stay within 200: libyara splits wider jumps into chained strings and then misses some
    // matches that are there (e.g. 70656E6D6F{30-118}313163686?72{135-244}5F54305F in /usr/bin/cmake).
    const int maxGap = (i % 2) ? 16 : 200;
    Sig s;
    const int parts = 1 + static_cast<int>(rng() % 3);
    size_t at = rng() % (data.size() - 1024);
    for (int p = 0; p < parts; ++p) {
      Part part;
      const size_t n = 4 + rng() % 6;
      for (size_t k = 0; k < n; ++k) {
        const uint8_t m = randomMask(rng, true, k);
        part.bytes.push_back(data[at + k] & m);
        part.mask.push_back(m);
      }
      at += n;
      s.parts.push_back(part);
      if (p + 1 < parts) {
        const auto gap = randomGap(rng, maxGap);
        s.gaps.push_back(gap);
        at += static_cast<size_t>(gap.first) + rng() % static_cast<uint32_t>(gap.second - gap.first + 1);
      }
    }
    sigs.push_back(s);
  }
  BothEngines engines(sigs);
  ASSERT_TRUE(engines.ready());
  for (const auto& [path, data] : files) EXPECT_FALSE(engines.compare(data, path).empty()) << path;
}

}  // namespace
