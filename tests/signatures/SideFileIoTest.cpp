/*
 * Writes files through two small scrambled formats, compares the raw bytes on disk and reads them
 * back, with the failure cases alongside. Both formats XOR the stored characters with the one-byte
 * SideFileIo key. Line lists and the rule file end in a line feed that is not scrambled, while
 * byte texts have no terminator at all. Each test that touches files makes its own TempDir, so the
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TempDir.h"
#include "scanner/support/ScannerTestSupport.h"
#include "signatures/SideFileIo.h"
#include "signatures/TextFileIo.h"

namespace {

constexpr uint8_t kKey = SideFileIo::kKey;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(SideFileIoTest, WideListsRoundTripThroughTheScrambledLayout) {
  TempDir dir;
  const std::string path = dir.file("vexo_004_ab_acwl.dat");
  SideFileIo::writeLines({L"a", L"bc"}, path);
  // Every character scrambled into one byte, then one plain line feed.
  EXPECT_EQ(readBytes(path),
            (std::vector<uint8_t>{'a' ^ kKey, '\n' ^ kKey, 'b' ^ kKey, 'c' ^ kKey, '\n' ^ kKey, '\n'}));

  // The vector starts with one entry because readLines appends to what the caller passes in and
  // does not clear it.
  std::vector<std::wstring> lines{L"kept"};
  ASSERT_TRUE(SideFileIo::readLines(lines, path));
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"kept", L"a", L"bc"}));

  // Every printable ASCII character and an empty line survive; none turns into a separator.
  std::wstring all;
  for (wchar_t c = 0x20; c < 0x7F; ++c) all += c;
  const std::vector<std::wstring> written{all, L"", L"x=1"};
  SideFileIo::writeLines(written, path);
  std::vector<std::wstring> back;
  ASSERT_TRUE(SideFileIo::readLines(back, path));
  EXPECT_EQ(back, written);
}

TEST(SideFileIoTest, WideListEdges) {
  TempDir dir;
  const std::string path = dir.file("list.dat");
  // An empty list still gets the closing plain line feed, so the file is one byte long and reading
  // it succeeds with no lines.
  SideFileIo::writeLines({}, path);
  EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'\n'}));
  std::vector<std::wstring> lines;
  EXPECT_TRUE(SideFileIo::readLines(lines, path));
  EXPECT_TRUE(lines.empty());

  // Text after the last scrambled line feed is dropped.
  writeBytes(path, {'a' ^ kKey, '\n' ^ kKey, 'b' ^ kKey, '\n'});
  EXPECT_TRUE(SideFileIo::readLines(lines, path));
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"a"}));

  // A missing file makes readLines return false, and the line from the previous read stays in the
  // vector.
  EXPECT_FALSE(SideFileIo::readLines(lines, dir.file("missing.dat")));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(SideFileIo::exists(dir.file("missing.dat")));
  EXPECT_TRUE(SideFileIo::exists(path));
  // A file that can't be created is not written, silently.
  SideFileIo::writeLines({L"a"}, dir.file("no/such/dir.dat"));
  EXPECT_FALSE(SideFileIo::exists(dir.file("no/such/dir.dat")));
}

TEST(SideFileIoTest, ByteTextsRoundTripAndRefuseWhatIsNotThere) {
  TempDir dir;
  const std::string path = dir.file("vexo_004_ab_apcd.dat");
  // CR LF, a control byte, 0xFF and the key itself are mixed in, so newline translation or a slip
  // with signed characters would show up in the byte comparison.
  const std::string text = std::string("rule one\r\n\x01\xff") + static_cast<char>(kKey) + "tail";
  ASSERT_TRUE(SideFileIo::writeText(path, text));
  std::vector<uint8_t> expected;
  for (char c : text) expected.push_back(static_cast<uint8_t>(c) ^ kKey);
  EXPECT_EQ(readBytes(path), expected);

  // Every byte comes back, also one equal to the key (stored as zero).
  std::string back = "old";
  ASSERT_TRUE(SideFileIo::readText(path, back));
  EXPECT_EQ(back, text);

  // A plain zero byte ends the text.
  ASSERT_TRUE(SideFileIo::writeText(path, std::string("ab\0cd", 5)));
  ASSERT_TRUE(SideFileIo::readText(path, back));
  EXPECT_EQ(back, "ab");

  // An empty text becomes a file of zero bytes. exists reports it, yet readText returns false,
  // just as for a missing file, and leaves the output as it was.
  ASSERT_TRUE(SideFileIo::writeText(path, ""));
  EXPECT_TRUE(SideFileIo::exists(path));
  EXPECT_TRUE(readBytes(path).empty());
  back = "unchanged";
  EXPECT_FALSE(SideFileIo::readText(path, back));
  EXPECT_FALSE(SideFileIo::readText(dir.file("missing.dat"), back));
  EXPECT_EQ(back, "unchanged");
  EXPECT_FALSE(SideFileIo::writeText(dir.file("no/such/dir.dat"), "x"));
}

TEST(SideFileIoTest, ScramblingIsItsOwnInverse) {
  std::string bytes = "abc";
  // scrambleBytes changes its argument, whereas scrambleWide returns the result.
  SideFileIo::scrambleBytes(bytes);
  EXPECT_EQ(bytesOf(bytes), (std::vector<uint8_t>{'a' ^ kKey, 'b' ^ kKey, 'c' ^ kKey}));
  SideFileIo::scrambleBytes(bytes);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(SideFileIo::scrambleWide(SideFileIo::scrambleWide(L"x=1")), L"x=1");
  EXPECT_EQ(SideFileIo::scrambleWide(L"A")[0], static_cast<wchar_t>('A' ^ kKey));
}

TEST(TextFileIoTest, TheRuleFileRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("vexo_004_ab_rnl.dat");
  std::string text = "rule(a) and b";
  const std::string plain = text;
  ASSERT_TRUE(TextFileIo::writeLine(text, path));
  // Scrambled in place, as callers are told.
  EXPECT_NE(text, plain);
  std::vector<uint8_t> expected;
  for (char c : plain) expected.push_back(static_cast<uint8_t>(c) ^ kKey);
  expected.push_back('\n');
  EXPECT_EQ(readBytes(path), expected);

  std::string back = "old";
  ASSERT_TRUE(TextFileIo::readAll(back, path));
  EXPECT_EQ(back, plain);
  EXPECT_TRUE(TextFileIo::exists(path));

  std::string empty;
  ASSERT_TRUE(TextFileIo::writeLine(empty, path));
  ASSERT_TRUE(TextFileIo::readAll(back, path));
  EXPECT_EQ(back, "");

  back = "old";
  // On a missing file readAll empties the output, while SideFileIo::readText leaves it alone, so
  // the two are not interchangeable for callers that keep a default.
  EXPECT_FALSE(TextFileIo::readAll(back, dir.file("missing.dat")));
  EXPECT_EQ(back, "");
  EXPECT_FALSE(TextFileIo::exists(dir.file("missing.dat")));
  std::string any = "x";
  EXPECT_FALSE(TextFileIo::writeLine(any, dir.file("no/such/dir.dat")));
}

}  // namespace
