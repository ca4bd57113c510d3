/*
 * Checks two ways of narrowing wide strings, and the file calls that take wide paths. One way
 * keeps the low byte of each character, the other writes UTF-8. The last test creates, renames and
 * removes a file in a temporary folder through wide paths.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "scanner/files/WidePathFiles.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

// U+0141 is cut to 0x41, and U+0100 to 0, which ends the string before the b is reached. The
// terminator is stored only when the limit leaves room: abc with limit 3 gets none, and the result
// leaves it out of the count.
TEST(WidePathFilesTest, ByteWiseNarrowing) {
  struct Case {
    std::wstring source;
    size_t limit;
    std::string stored;  // bytes expected in the destination, terminator included when stored
    size_t result;
  } cases[] = {
      {L"abc", 10, std::string("abc\0", 4), 3},
      {L"abc", 3, "abc", 3},
      {L"abc", 2, "ab", 2},
      {L"\u0141", 5, std::string("\x41\0", 2), 1},
      {L"a\u0100b", 5, std::string("a\0", 2), 1},
      {L"", 5, std::string("\0", 1), 0},
  };
  for (const auto& c : cases) {
    char destination[16];
    std::memset(destination, '#', sizeof destination);
    EXPECT_EQ(vexoWcstombs(destination, c.source.c_str(), c.limit), c.result);
    EXPECT_EQ(std::string(destination, c.stored.size()), c.stored);
    EXPECT_EQ(destination[c.stored.size()], '#') << "stored past the expected bytes";
  }
  EXPECT_EQ(vexoWcstombs(nullptr, L"abc", 0), 0u);
}

TEST(WidePathFilesTest, LibraryConversionIsUntouched) {
  // Our narrowing has its own name, so the C library's conversion still follows the locale: in
  // the "C" locale a character above 0x7F cannot be converted at all.
  char destination[8];
  EXPECT_EQ(std::wcstombs(destination, L"\u0141", sizeof destination), static_cast<size_t>(-1));
}

TEST(WidePathFilesTest, PathNarrowingAndFileCalls) {
  // U+1F600 is left out of the narrow path, so x and y end up side by side, while U+20AC becomes
  // three bytes.
  struct Case {
    std::wstring path;
    std::string narrow;
  } cases[] = {
      {L"/tmp/a", "/tmp/a"},
      {L"caf\u00e9", "caf\xC3\xA9"},
      {L"x" + std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"y", "xy"},
      {L"\u20AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(narrowPath(c.path), c.narrow);

  TempDir dir;
  const std::wstring base(dir.path().begin(), dir.path().end());
  const std::wstring file = base + L"/caf\u00e9";
  FILE* created = openFileW(file, L"wb");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_TRUE(readBytes(dir.path() + "/caf\xC3\xA9").empty());
  EXPECT_EQ(renameFileW(file, base + L"/b"), 0);
  EXPECT_EQ(removeFileW(base + L"/b"), 0);
  // Removing the same path again must fail, which shows that the first call really deleted the
  // renamed file.
  EXPECT_NE(removeFileW(base + L"/b"), 0);
  EXPECT_EQ(compareNoCaseW(L"ABC", L"abc"), 0);
}

}  // namespace
