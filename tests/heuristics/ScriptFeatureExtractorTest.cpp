#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "heuristics/ScriptFeatureExtractor.h"

namespace {

using Row = std::vector<std::int64_t>;
using Columns = std::map<int, std::int64_t>;

std::vector<ModelName> namesOf(const std::vector<std::string>& list) {
  std::vector<ModelName> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) std::strncpy(out[i].data(), list[i].c_str(), 59);
  return out;
}

Row extract(const std::string& text, std::uint32_t limit = 0, const std::vector<std::string>& names = {},
            std::string* header = nullptr) {
  std::string ignored;
  const auto list = namesOf(names);
  return ScriptFeatureExtractor::extract(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         static_cast<std::uint32_t>(text.size()), limit, header ? *header : ignored,
                                         list.data(), static_cast<std::int32_t>(list.size()));
}

// The columns a case names; every other column of the 23 must be 0 (entropy excepted).
void expectColumns(const Row& row, const Columns& wanted, const std::string& what) {
  ASSERT_GE(row.size(), 23u) << what;
  for (int k = 0; k < static_cast<int>(row.size()); ++k) {
    if (k == 3 && !wanted.count(3)) continue;
    const auto found = wanted.find(k);
    EXPECT_EQ(row[static_cast<std::size_t>(k)], found == wanted.end() ? 0 : found->second) << what << ": column " << k;
  }
}

}  // namespace

// Columns: 0 size, 1 spaces, 2 line feeds, 4 tokens, 5 their length, 6 longest, 7 longest ratio,
// 8/9 random tokens and ratio, 10-13 decimals, 14-17 hex, 18-22 dollar tokens.
TEST(ScriptFeatureExtractorTest, ColumnsOfHandComputableTexts) {
  const std::string nines(20, '9');
  struct Case {
    const char* what;
    std::string text;
    Columns wanted;
  } cases[] = {
      {"a b and a line feed", "a b\n", {{0, 4}, {1, 1}, {2, 1}, {4, 2}, {5, 2}, {6, 1}, {7, 500}}},
      {"a token still open at the end is not counted", "a b", {{0, 3}, {1, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1000}}},
      {"seven consonants in a row", "strngth ", {{0, 8}, {1, 1}, {4, 1}, {5, 7}, {6, 7}, {7, 1000}, {8, 1}, {9, 1000}}},
      {"a vowel resets the run", "strength ", {{0, 9}, {1, 1}, {4, 1}, {5, 8}, {6, 8}, {7, 1000}}},
      {"upper case counts as lower case hex",
       "0XFF ",
       {{0, 5}, {1, 1}, {4, 1}, {5, 4}, {6, 4}, {7, 1000}, {14, 1}, {16, 1}}},
      {"hex digits enter with their character codes",
       "0x5 0x100 ",
       {{0, 10}, {1, 2}, {4, 2}, {5, 8}, {6, 5}, {7, 625}, {14, 2}, {16, 1}, {17, 1}}},
      {"0x is too short, 0 and 007 are decimal",
       "0x 0 007 ",
       {{0, 9}, {1, 3}, {4, 3}, {5, 6}, {6, 3}, {7, 500}, {10, 2}, {11, 2}}},
      {"twenty nines saturate and read as -1",
       nines + " ",
       {{0, 21}, {1, 1}, {4, 1}, {5, 20}, {6, 20}, {7, 1000}, {10, 1}, {11, 1}}},
      {"a dollar at the very start makes no dollar token", "$ab ", {{0, 4}, {1, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 1000}}},
      {"a dollar later does", "x $ab ", {{0, 6}, {1, 2}, {4, 2}, {5, 3}, {6, 2}, {7, 666}, {18, 1}, {20, 1}}},
      {"decimal sizes",
       "9 10 255 256 ",
       {{0, 13}, {1, 4}, {4, 4}, {5, 9}, {6, 3}, {7, 333}, {10, 4}, {11, 1}, {12, 2}, {13, 1}}},
  };
  for (const Case& c : cases) expectColumns(extract(c.text), c.wanted, c.what);

  // A limit scans only the start; the size column stays the whole length.
  const std::string long_(1000, ' ');
  const Row limited = extract("ab cd " + long_.substr(6), 100);
  EXPECT_EQ(limited[0], 1000);
  EXPECT_EQ(limited[1], 96);
  EXPECT_EQ(limited[4], 2);
}

// The bytes are read in blocks of 64: every token kind, a token longer than a block and a
// consonant run crossing a block edge must count the same at every distance from the start.
TEST(ScriptFeatureExtractorTest, TokensCountAlikeAtEveryOffset) {
  const std::string longToken = std::string(40, 'a') + "bcdfghj" + std::string(30, 'e');
  const std::string payload = "x $abc 0x1F 12345 strngth eval(" + longToken + ")\n$" + longToken + " eva";
  const std::vector<std::string> words = {"eval", "strngth"};
  const Row reference = extract(payload, 0, words);
  // Hand counts of the payload: the last "eva" is still open and not counted; "0x1F" reads as
  // 49 * 16 + 15 (digits enter with their character codes).
  expectColumns(reference,
                {{0, static_cast<std::int64_t>(payload.size())},
                 {1, 6},
                 {2, 1},
                 {3, reference[3]},
                 {4, 8},
                 {5, 1 + 3 + 4 + 5 + 7 + 4 + 77 + 77},
                 {6, 77},
                 {7, 432},
                 {8, 3},
                 {9, 375},
                 {10, 1},
                 {13, 1},
                 {14, 1},
                 {17, 1},
                 {18, 2},
                 {20, 1},
                 {22, 1},
                 {23, 1},
                 {24, 1}},
                "payload");
  for (std::size_t shift = 1; shift <= 130; ++shift) {
    Row row = extract(std::string(shift, ' ') + payload, 0, words);
    row[0] -= static_cast<std::int64_t>(shift);
    row[1] -= static_cast<std::int64_t>(shift);
    row[3] = reference[3];
    EXPECT_EQ(row, reference) << "shifted by " << shift;
  }
}

TEST(ScriptFeatureExtractorTest, WordColumnsAndHeader) {
  std::string header = "old";
  EXPECT_EQ(extract("x ", 0, {}, &header).size(), 23u);
  EXPECT_EQ(header.size(), 369u);
  EXPECT_EQ(std::count(header.begin(), header.end(), '|'), 23);

  const Row row = extract("Eval eval EVAL(x) Shell ", 0, {"eval", "Shell", "eval", "shell"}, &header);
  ASSERT_EQ(row.size(), 27u);
  // Tokens are lower-cased, so only lower-case words match; a repeated word keeps its later column.
  EXPECT_EQ((Row{row.begin() + 23, row.end()}), (Row{0, 0, 3, 1}));
  EXPECT_EQ(header.substr(369), "|eval|Shell|eval|shell");
}

// The entropy column against the same formula computed by Python over the same bytes.
TEST(ScriptFeatureExtractorTest, EntropyAgreesWithPython) {
  if (!haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 37) & 0xFF);
  const std::vector<std::string> texts = {"a", "Hello, World!\n", "AAAAaaaa", binary,
                                          "var x = unescape('%u9090%u9090'); eval(x);\n"};
  // One Python run for all texts: it starts slowly on a busy machine.
  std::string command =
      "python3 -c \"import math,sys\nfor f in sys.argv[1:]:\n b=open(f,'rb').read();n=len(b);c=[0]*256\n"
      " for x in b:\n  c[(x+32 if 65<=x<=90 else x)] += x<128\n"
      " s=sum(k/n*(math.log10(k/n)/math.log10(2)) for k in c if k)\n print(int(-s*0.125*1000))\"";
  for (std::size_t i = 0; i < texts.size(); ++i) command += " " + dir.write("t" + std::to_string(i), texts[i]);
  FILE* pipe = ::popen(boundedCommand(command).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  for (const std::string& text : texts) {
    long expected = -1;
    ASSERT_EQ(std::fscanf(pipe, "%ld", &expected), 1);
    EXPECT_EQ(extract(text)[3], expected) << text.substr(0, 20);
  }
  ::pclose(pipe);
}
