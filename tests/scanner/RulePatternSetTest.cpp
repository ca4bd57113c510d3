/*
 * Checks RulePatternSet from rule text to file type names. Lines go in through addRuleLine, which
 * also raises headSize; classify then tests a path and the first bytes of a file against the
 * stored rules and returns the matching names. The cache tests write a set to disk with saveCache
 * and read it into another with loadCache, then feed the loader shortened and forged files. Sets
 * are built locally or in the fixture, so no rule passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "scanner/rules/RulePatternSet.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

using Names = std::set<std::string>;

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Each case loads its rule lines into a fresh set and classifies one file.
struct ClassifyCase {
  const char* what;
  std::vector<std::string> lines;
  // Extension conditions look at this path alone; no such file has to exist, since classify takes
  // the content separately.
  std::wstring path;
  // The leading bytes of the imagined file. Their count is passed along, and a pattern that
  // reaches past it does not match: 4D5A against the one byte 4D fails.
  std::vector<uint8_t> head;
  Names expected;
};

TEST(RulePatternSetTest, ClassifiesByTheRuleExamples) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> twoBytes = {0x4D, 0x5A};
  // These two heads sit on either side of the limit of orng,10. Ten dots put the X at offset 10,
  // just outside, while nine dots put it at offset 9, the last offset that still matches.
  std::vector<uint8_t> tenThenX(10, '.');
  tenThenX.push_back('X');
  std::vector<uint8_t> xAtNine(9, '.');
  xAtNine.push_back('X');
  const ClassifyCase cases[] = {
      {"extension, upper case path", {"exe:ext,exe"}, L"/tmp/setup.EXE", none, {"exe"}},
      {"extension, lower case path", {"exe:ext,exe"}, L"/tmp/a.exe", none, {"exe"}},
      {"extension without dot", {"exe:ext,exe"}, L"/tmp/exe", none, {}},
      {"extension not last", {"exe:ext,exe"}, L"/tmp/a.exe.txt", none, {}},
      {"bytes beyond a one-byte head", {"mz:off,0,4D5A"}, L"/f", {0x4D}, {}},
      {"bytes in a two-byte head", {"mz:off,0,4D5A"}, L"/f", twoBytes, {"mz"}},
      {"lower-case hex digits", {"mz:off,0,4d5a"}, L"/f", twoBytes, {"mz"}},
      {"empty middle alternative matches all", {"js:ext,js||off,0,FF"}, L"/f", none, {"js"}},
      {"empty rule text never matches", {"nothing:"}, L"/f.x", twoBytes, {}},
      {"range 0 never matches", {"r:orng,0,58"}, L"/f", bytesOf("X"), {}},
      {"byte within a range of 10", {"r:orng,10,58"}, L"/f", xAtNine, {"r"}},
      {"byte first at offset 10", {"r:orng,10,58"}, L"/f", tenThenX, {}},
      {"pattern longer than the head", {"r:orng,10,58585858"}, L"/f", bytesOf("XX"), {}},
      {"same name from two rules once", {"t:ext,txt", "t:off,0,4D"}, L"/a.txt", twoBytes, {"t"}},
      {"all conditions of an alternative", {"both:ext,bin&off,1,5A"}, L"/a.bin", twoBytes, {"both"}},
      {"one failing condition", {"both:ext,bin&off,1,4D"}, L"/a.bin", twoBytes, {}},
      {"colon inside an extension", {"name:ext,a:b"}, L"/x.a:b", none, {"name"}},
      {"odd hex digit ignored", {"ab:off,0,ABC"}, L"/f", {0xAB}, {"ab"}},
      {"offset 0x10 reads as 0", {"z:off,0x10,4D"}, L"/f", twoBytes, {"z"}},
      {"names ordered byte-wise", {"b:ext,x", "a:ext,x", "ab:ext,x"}, L"/f.x", none, {"a", "ab", "b"}},
      {"line cut at a space", {"sp:ext,exe trailing words"}, L"/a.exe", none, {"sp"}},
  };
  for (const ClassifyCase& c : cases) {
    RulePatternSet set;
    // The result is not looked at here; a line that was refused shows up below as a missing name.
    for (const std::string& line : c.lines) set.addRuleLine(line);
    // Names come back as a set, so two rules with the same name give one entry. For cases without
    // a head the size is 0 and data() may be null.
    EXPECT_EQ(set.classify(c.path, c.head.data(), c.head.size()), c.expected) << c.what;
  }
}

// A line is cut at the first space or byte from 0x80 on. If what remains has no name and colon it
// is Skipped; if it has them but a condition is malformed, the whole rule is Rejected.
TEST(RulePatternSetTest, LinesAreAddedRejectedOrSkipped) {
  using R = RulePatternSet::LineResult;
  struct Case {
    const char* line;
    R result;
  } cases[] = {
      {"exe:ext,exe", R::Added},         {"nothing:", R::Added},  // accepted, counts as loaded, never matches
      {"noColonHere", R::Skipped},       {"", R::Skipped},
      {" exe:ext,exe", R::Skipped},  // cut at its first byte, nothing left
      {"up:OFF,0,4D", R::Rejected},  // keywords are case-sensitive
      {"few:off,0", R::Rejected},        {"many:ext,a,b", R::Rejected},
      {"trail:off,0,", R::Rejected},  // an empty last field is dropped, leaving two
      {"bad:ext,exe&oops", R::Rejected}, {"hi\xC3\xA9:ext,x", R::Skipped},  // bytes from 0x80 end the line
  };
  for (const auto& c : cases) {
    RulePatternSet set;
    EXPECT_EQ(set.addRuleLine(c.line), c.result) << c.line;
    // A rejected rule leaves no entry behind, not even for the conditions that parsed before the
    // bad one.
    EXPECT_EQ(set.rules().size(), c.result == R::Added ? 1u : 0u) << c.line;
  }
}

// The head size is the largest end offset that a byte condition needs: off,100 with two pattern
// bytes gives 100 + 2 = 102, which outweighs the range of 10. Extension conditions add nothing, so
// a set made of them stays at 0.
TEST(RulePatternSetTest, HeadSizeCoversEveryByteCondition) {
  struct Case {
    std::vector<std::string> lines;
    uint32_t headSize;
  } cases[] = {
      {{"a:off,100,4D5A", "b:orng,10,58"}, 102},
      {{"a:ext,exe", "b:ext,dll|ext,sys"}, 0},
      // A rejected rule keeps what its earlier conditions raised.
      {{"a:off,50,FF&bogus"}, 51},
  };
  for (const auto& c : cases) {
    RulePatternSet set;
    for (const std::string& line : c.lines) set.addRuleLine(line);
    EXPECT_EQ(set.headSize(), c.headSize) << c.lines[0];
  }
}

// The saved set mixes the rule shapes the format must carry: an extension, a fixed offset, a
// range, a rule with no text and an empty alternative between two others.
class RuleCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* line : {"exe:ext,exe", "mz:off,0,4D5A|orng,16,504B", "all:", "js:ext,js||off,3,FF"}) {
      // A fatal failure in SetUp keeps the test body from running, so the cache tests do not work
      // on a set that lacks a rule.
      ASSERT_EQ(saved.addRuleLine(line), RulePatternSet::LineResult::Added);
    }
  }
  // Mode w+b empties the file first, so a shorter set leaves no tail of a longer one. The bytes
  // are read back after fclose, because buffered output may not have reached the file before then.
  std::vector<uint8_t> save(const RulePatternSet& set) {
    FILE* file = std::fopen(path.c_str(), "w+b");
    EXPECT_TRUE(set.saveCache(file));
    std::fclose(file);
    return readBytes(path);
  }

  TempDir dir;
  // Must stay declared after dir, since its initialiser calls a method of dir.
  std::string path = dir.file("rules");
  RulePatternSet saved;
};

TEST_F(RuleCacheTest, RoundTripsThroughTheScrambledSection) {
  const std::vector<uint8_t> bytes = save(saved);
  // Scrambled: the extension text is not in the file as it is.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("exe"), std::end("exe") - 1), bytes.end());

  RulePatternSet loaded;
  // This rule is there to be replaced. If loadCache added to the set instead, the rule counts
  // compared below would differ by one.
  loaded.addRuleLine("stale:ext,old");
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(loaded.loadCache(file));
  std::fclose(file);
  EXPECT_EQ(loaded.headSize(), saved.headSize());
  ASSERT_EQ(loaded.rules().size(), saved.rules().size());
  for (size_t r = 0; r < saved.rules().size(); ++r) {
    EXPECT_EQ(loaded.rules()[r].name, saved.rules()[r].name);
    // The counts are compared with ASSERT so that the loop cannot index past the end of the
    // shorter list.
    ASSERT_EQ(loaded.rules()[r].alternatives.size(), saved.rules()[r].alternatives.size());
  }
  // 4D 5A at offset 0 makes mz match for each path below, and the empty alternative makes js match
  // as well; exe depends on the extension.
  const std::vector<uint8_t> head = {0x4D, 0x5A, 0, 0xFF};
  for (const std::wstring path : {L"/a.exe", L"/b.js", L"/c"}) {
    EXPECT_EQ(loaded.classify(path, head.data(), head.size()), saved.classify(path, head.data(), head.size()));
  }
}

TEST_F(RuleCacheTest, TruncatedSectionsAreRefused) {
  const std::vector<uint8_t> bytes = save(saved);
  const std::vector<size_t> accepted = prefixesAccepted(dir.file("cut"), bytes, [](FILE* file) {
    // A new set for each attempt, so that rules left by one partial load cannot help the next.
    RulePatternSet set;
    return set.loadCache(file);
  });
  EXPECT_TRUE(accepted.empty());
}

TEST_F(RuleCacheTest, OversizedRecordsAndCountsAreRefused) {
  // A pattern over 1024 bytes is saved, but the loader refuses it and keeps the rules before it.
  RulePatternSet big;
  big.addRuleLine("first:ext,a");
  // Two hex digits make one byte, so 2 * 1025 digits give a pattern of 1025 bytes, one above the
  // limit.
  big.addRuleLine("huge:off,0," + std::string(2 * 1025, 'A'));
  save(big);
  RulePatternSet loaded;
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_FALSE(loaded.loadCache(file));
  std::fclose(file);
  ASSERT_EQ(loaded.rules().size(), 1u);
  EXPECT_EQ(loaded.rules()[0].name, "first");
  // The rule that was kept needs no head bytes, so this is not worked out from the remaining
  // rules. A refused load still leaves the head size of the whole saved set, 0 + 1025.
  EXPECT_EQ(loaded.headSize(), 1025u);

  // Counts far beyond the file fail before anything is allocated for them.
  struct Case {
    const char* what;
    // The 32-bit values at the start of the file, in order. Each case puts acceptable values in
    // front, so that the loader gets as far as the oversized one at the end.
    std::vector<uint32_t> words;
  } cases[] = {
      {"rule count", {0, 0xFFFFFFFF}},
      {"name length", {0, 1, 513}},
      {"alternative count", {0, 1, 2, 0x41, 0x7FFFFFFF}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> raw;
    for (uint32_t w : c.words) {
      // Rebuilds the stored form by hand: low byte first, each byte combined with the key. The
      // length 513, or 0x201, becomes 01 02 00 00 before the key is applied.
      for (int b = 0; b < 4; ++b) raw.push_back(static_cast<uint8_t>((w >> (8 * b)) ^ RulePatternSet::kCacheKey));
    }
    ASSERT_TRUE(writeBytes(path, raw));
    RulePatternSet set;
    FILE* in = std::fopen(path.c_str(), "rb");
    EXPECT_FALSE(set.loadCache(in)) << c.what;
    std::fclose(in);
  }
}

}  // namespace
