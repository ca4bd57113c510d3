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
  for (int i = 0; i < c.signatures; ++i) {
    Sig s;
    const int parts = 1 + static_cast<int>(rng() % static_cast<uint32_t>(c.maxParts));
    for (int p = 0; p < parts; ++p) {
      Part part;
      const size_t n = 4 + rng() % 6;
      for (size_t k = 0; k < n; ++k) {
        part.bytes.push_back(static_cast<uint8_t>(rng()));
        // Masks only after the first four bytes, so every part keeps a fully given run.
        uint8_t m = 0xFF;
        if (c.masks && k >= 4 && rng() % 3 == 0) m = (rng() & 1) ? 0xF0 : 0x0F;
        part.mask.push_back(m);
        part.bytes.back() &= m;
      }
      s.parts.push_back(part);
      if (p) {
        const int lo = static_cast<int>(rng() % static_cast<uint32_t>(c.maxGap / 2 + 1));
        s.gaps.push_back({lo, lo + static_cast<int>(rng() % static_cast<uint32_t>(c.maxGap / 2 + 1))});
      }
    }
    sigs.push_back(s);
  }

  TempDir dir;
  BinarySignatureMatcher matcher("Test");
  matcher.setPath(dir.file("m"));
  ASSERT_EQ(matcher.create(), 1);
  std::string rules;
  for (size_t i = 0; i < sigs.size(); ++i) {
    std::string ours, theirs;
    for (size_t p = 0; p < sigs[i].parts.size(); ++p) {
      if (p) {
        ours += "{" + std::to_string(sigs[i].gaps[p - 1].first) + "-" + std::to_string(sigs[i].gaps[p - 1].second) + "}";
        theirs += "[" + std::to_string(sigs[i].gaps[p - 1].first) + "-" +
                  std::to_string(sigs[i].gaps[p - 1].second) + "] ";
      }
      for (size_t k = 0; k < sigs[i].parts[p].bytes.size(); ++k) {
        const std::string t = token(sigs[i].parts[p].bytes[k], sigs[i].parts[p].mask[k]);
        ours += t;
        theirs += t + " ";
      }
    }
    std::string loc = "*";
    ASSERT_EQ(matcher.addSignature(static_cast<int32_t>(i + 1), loc, ours, true), 1) << ours;
    rules += "rule r" + std::to_string(i + 1) + " { strings: $a = { " + theirs + "} condition: $a }\n";
  }
  matcher.save();

  ASSERT_EQ(yr_initialize(), ERROR_SUCCESS);
  YR_COMPILER* compiler = nullptr;
  YR_RULES* compiled = nullptr;
  ASSERT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
  ASSERT_EQ(yr_compiler_add_string(compiler, rules.c_str(), nullptr), 0);
  ASSERT_EQ(yr_compiler_get_rules(compiler, &compiled), ERROR_SUCCESS);
  yr_compiler_destroy(compiler);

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
    const int32_t stop = 0;
    const std::vector<uint32_t> got = matcher.match(data.data(), data.size(), nullptr, &stop, false);
    std::set<uint32_t> expected;
    ASSERT_EQ(yr_rules_scan_mem(compiled, data.data(), data.size(), 0, yaraCallback, &expected, 0), ERROR_SUCCESS);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), expected) << "round " << round;
    EXPECT_FALSE(expected.empty());
  }
  yr_rules_destroy(compiled);
  yr_finalize();
}

INSTANTIATE_TEST_SUITE_P(Sets, YaraComparison, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
