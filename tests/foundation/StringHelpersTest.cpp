/*
 * Pins down the text helpers by example: affix tests, replacement, hexadecimal, splitting,
 * trimming, case mapping, number grouping and the capture of shell output. Many tests walk a table
 * in which each row pairs an input with the exact result, edge cases included, and wide variants
 * are checked beside the narrow ones. Mapping a whole text depends on the locale of the process,
 * so that test selects one before it asks. The tests at the end start real shells through
 * runCommandLines and rely on common command-line tools and on /proc.
 */
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "foundation/ServiceValues.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One row serves four calls: the same text and affix are tried at both ends, in narrow and in wide
// form.
struct AffixCase {
  const char* text;
  const char* affix;
  bool ignoreCase;
  bool startsExpected;
  bool endsExpected;
};

TEST(StringHelpersTest, PrefixAndSuffixTests) {
  const AffixCase cases[] = {
      {"", "", false, true, true},
      {"abc", "", false, true, true},
      {"", "a", false, false, false},
      {"ab", "abc", false, false, false},
      {"bc", "abc", false, false, false},
      {"abc", "ab", false, true, false},
      {"abc", "bc", false, false, true},
      {"ABC", "bc", false, false, false},
      {"ABC", "bc", true, false, true},
      {"ABC", "ab", true, true, false},
      {"abc", "abc", false, true, true},
      {"abc", "abd", true, false, false},
      // Only ASCII letters fold: the Latin-1 bytes of "É" and "é" never match.
      {"\xC9t\xC9", "\xE9t", true, false, false},
      {"x\xC9", "\xE9", true, false, false},
  };
  for (const AffixCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix + (c.ignoreCase ? " (nocase)" : ""));
    EXPECT_EQ(startsWith(c.text, c.affix, c.ignoreCase), c.startsExpected);
    EXPECT_EQ(endsWith(c.text, c.affix, c.ignoreCase), c.endsExpected);
    // The wide forms behave identically on the same characters.
    std::wstring wideText(c.text, c.text + std::strlen(c.text));
    std::wstring wideAffix(c.affix, c.affix + std::strlen(c.affix));
    // Where char is signed, the range constructor turns the byte 0xC9 into a negative wchar_t. The
    // cast keeps the low eight bits and gives 0xC9 again, the code point of the letter; without it
    // the Latin-1 rows would compare values that are no characters.
    for (wchar_t& w : wideText) w = static_cast<unsigned char>(w);
    for (wchar_t& w : wideAffix) w = static_cast<unsigned char>(w);
    EXPECT_EQ(startsWithWide(wideText, wideAffix, c.ignoreCase), c.startsExpected);
    EXPECT_EQ(endsWithWide(wideText, wideAffix, c.ignoreCase), c.endsExpected);
  }
  // Non-ASCII wide letters never fold either.
  EXPECT_FALSE(startsWithWide(L"\u00C9cole", L"\u00E9", true));
  EXPECT_FALSE(endsWithWide(L"caf\u00C9", L"\u00E9", true));
}

TEST(StringHelpersTest, ReplaceAllNeverRescansReplacements) {
  // Each of the three matches yields two characters and the search continues behind the inserted
  // text. A search that looked at its own output would find a new "a" each time and never finish.
  EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
  // An empty pattern could match at every position, so it has to leave the text alone.
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(replaceAll("", "a", "x"), "");
  EXPECT_EQ(replaceAll("a.b.c", ".", ""), "abc");
  // Matches do not overlap: "aaaa" holds "aa" at 0 and again at 2, which makes two replacements
  // and not three.
  EXPECT_EQ(replaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replaceAllWide(L"x\u00E9x\u00E9", L"\u00E9", L"\u00E9\u00E9"), L"x\u00E9\u00E9x\u00E9\u00E9");
}

TEST(StringHelpersTest, HexEncoding) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x1A};
  EXPECT_EQ(toHexString(bytes, 2), "00FF");
  EXPECT_EQ(toHexString(bytes, 3), "00FF1A");
  EXPECT_EQ(toHexString(bytes, 0), "");
  EXPECT_EQ(toHexString(nullptr, 3), "");

  // Filled with a marker, so a byte written where none is expected shows up in the comparison.
  char out[8];
  std::memset(out, '#', sizeof out);
  // A zero count, a null source and a null destination must each write nothing.
  bytesToHex(out, bytes, 0);
  bytesToHex(out, nullptr, 2);
  bytesToHex(nullptr, bytes, 2);
  EXPECT_EQ(std::string(out, 8), "########");
  bytesToHex(out, bytes, 1);
  EXPECT_EQ(std::string(out, 8), "00######") << "no terminator is written";
}

// n bounds the decoded bytes, not the digits. expected lists the whole three-byte buffer, so bytes
// that must keep their 0xEE filler are checked too.
struct HexDecodeCase {
  const char* hex;
  int n;
  uint8_t expected[3];
};

TEST(StringHelpersTest, HexToBytesStopsAtNulAndKeepsTheRest) {
  const HexDecodeCase cases[] = {
      {"4", 2, {0x40, 0xEE, 0xEE}},   // odd last digit: high nibble only, rest untouched
      {"zz", 1, {0x00, 0xEE, 0xEE}},  // non-hex digits count as 0
      {"aB", 1, {0xAB, 0xEE, 0xEE}},     {"aBcD", 3, {0xAB, 0xCD, 0xEE}},  // stops at the NUL
      {"0102ff", 2, {0x01, 0x02, 0xEE}},                                   // n bounds the decoding
      {"", 3, {0xEE, 0xEE, 0xEE}},
  };
  for (const HexDecodeCase& c : cases) {
    SCOPED_TRACE(c.hex);
    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    hexToBytes(out, c.hex, c.n);
    EXPECT_EQ(out[0], c.expected[0]);
    EXPECT_EQ(out[1], c.expected[1]);
    EXPECT_EQ(out[2], c.expected[2]);
  }
  uint8_t out[2] = {1, 2};
  hexToBytes(out, nullptr, 2);
  hexToBytes(nullptr, "ff", 1);
  EXPECT_EQ(out[0], 1);

  // decodeHexPairs does not look for a NUL.
  const char pairs[] = {'a', 'B', '\0', '7'};
  // The second pair is a NUL and '7'. The NUL counts as 0 in the high nibble, which gives 0x07,
  // where hexToBytes would have stopped.
  uint8_t decoded[2] = {0, 0};
  decodeHexPairs(pairs, 2, decoded);
  EXPECT_EQ(decoded[0], 0xAB);
  EXPECT_EQ(decoded[1], 0x07);
}

TEST(StringHelpersTest, ParseHexStrict) {
  // Leading blanks, a plus sign and a 0x prefix are accepted, but a character left over behind the
  // digits gives -1, even a blank. The empty text is 0, while a null pointer is -1.
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"ff", 255}, {"0x1F", 31}, {"0X1f", 31}, {"  10", 16}, {"", 0}, {"12g", -1}, {"10 ", -1}, {"zz", -1}, {"+a", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHexStrict(c.text), c.expected) << c.text;
  EXPECT_EQ(parseHexStrict(nullptr), -1);
}

TEST(StringHelpersTest, SplitKeepsEmptyFieldsAndJoinSkipsLeadingEmpty) {
  using V = std::vector<std::string>;
  // A text with n separators gives n + 1 fields, so the empty text still gives one empty field.
  EXPECT_EQ(splitString("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(splitString("a,", ','), (V{"a", ""}));
  EXPECT_EQ(splitString(",", ','), (V{"", ""}));
  EXPECT_EQ(splitString("", ','), (V{""}));
  EXPECT_EQ(splitWide(L"\u00E9;x", L';'), (std::vector<std::wstring>{L"\u00E9", L"x"}));

  // An empty item in the middle keeps both of its separators, whereas one at the front leaves
  // none, so the result does not begin with a comma.
  EXPECT_EQ(joinWithComma({"a", "", "b"}), "a, , b");
  EXPECT_EQ(joinWithComma({"", "a", "b"}), "a, b");
  EXPECT_EQ(joinWithComma({}), "");
  EXPECT_EQ(joinWithCommaWide({L"a", L"", L"b"}), L"a, , b");
}

TEST(StringHelpersTest, TrimmingRemovesWhiteSpaceAndNuls) {
  // The lengths are passed explicitly because a std::string built from a plain literal would end
  // at the first NUL, and the NULs are what these rows are about.
  const struct {
    std::string input;
    std::string left, right, both;
  } cases[] = {
      {std::string(" \t\0 \0", 5), "", "", ""},
      {"ab", "ab", "ab", "ab"},
      {std::string("\0 a b\n\0", 7), std::string("a b\n\0", 5), std::string("\0 a b", 5), "a b"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string left = c.input, right = c.input, both = c.input;
    EXPECT_EQ(trimLeftInPlace(left), c.left);
    EXPECT_EQ(trimRightInPlace(right), c.right);
    EXPECT_EQ(trimInPlace(both), c.both);
  }
  std::string untouched = "ab";
  const char* before = untouched.data();
  trimInPlace(untouched);
  EXPECT_EQ(untouched.data(), before) << "a text with nothing to trim stays as it is";

  EXPECT_EQ(trimCopy("  x y \n"), "x y");
  EXPECT_EQ(trimLeftCopy("  x "), "x ");
  EXPECT_EQ(trimRightCopy("  x "), "  x");
  EXPECT_EQ(trimCopy(nullptr), "");
  EXPECT_EQ(trimCopyWide(L" \u00E9 "), L"\u00E9");
  EXPECT_EQ(trimLeftCopyWide(L"\t\u00E9 "), L"\u00E9 ");
  EXPECT_EQ(trimRightCopyWide(L"\t\u00E9 "), L"\t\u00E9");
  std::wstring wide(L"\0  z\0", 5);
  EXPECT_EQ(trimInPlaceWide(wide), L"z");
}

TEST(StringHelpersTest, CaseMappingOfSingleCharactersIsAsciiOnly) {
  EXPECT_EQ(asciiToLower('A'), 'a');
  // '[' directly follows 'Z' in ASCII and '{' directly follows 'z', so these two catch a range
  // check that is off by one.
  EXPECT_EQ(asciiToLower('['), '[');
  EXPECT_EQ(asciiToUpper('z'), 'Z');
  EXPECT_EQ(asciiToUpper('{'), '{');
  EXPECT_EQ(asciiToLowerWide(L'\u00C9'), L'\u00C9');
  EXPECT_EQ(asciiToUpperWide(L'q'), L'Q');
}

TEST(StringHelpersTest, WholeTextCaseFollowsTheProcessLocale) {
  ASSERT_NE(selectProcessLocale(), nullptr);
  EXPECT_EQ(toLowerWide(L"\u00C9COLE \u0130\u03A3"), L"\u00E9cole i\u03C3");
  // The sharp s stays because its usual upper-case form is two letters, and the mapping replaces
  // one character by one.
  EXPECT_EQ(toUpperWide(L"stra\u00DFe \u00E9t\u00E9 \u044F"), L"STRA\u00DFE \u00C9T\u00C9 \u042F");
  std::wstring inPlace = L"m\u00FCnchen";
  EXPECT_EQ(toUpperInPlaceWide(inPlace), L"M\u00DCNCHEN");
  EXPECT_EQ(inPlace, L"M\u00DCNCHEN");
  // The capital of U+00FF lies outside Latin-1, so a fixed distance between the two cases would
  // not find it.
  EXPECT_EQ(toUpperCopyWide(L"\u00FF"), L"\u0178");
  EXPECT_EQ(toUpperCopyWide(nullptr), L"");
  // Surrogate units are not letters and pass through unchanged.
  EXPECT_EQ(toUpperWide(std::wstring{0xD83D, 0xDE00}), (std::wstring{0xD83D, 0xDE00}));

  // Narrow texts map only single bytes: UTF-8 sequences are left alone.
  EXPECT_EQ(toLower("AbC \xC3\x89"), "abc \xC3\x89");
  EXPECT_EQ(toUpper("abc"), "ABC");
  std::string narrow = "XY";
  EXPECT_EQ(&toLowerInPlace(narrow), &narrow);
  EXPECT_EQ(narrow, "xy");
  EXPECT_EQ(toLowerCopy("QQ"), "qq");
  EXPECT_EQ(toLowerCopy(nullptr), "");
}

TEST(StringHelpersTest, OtherHelpers) {
  // Up to 36 characters after the brace are taken, the length of a GUID without braces, and their
  // form is not checked. That is why the short text keeps its closing brace.
  EXPECT_EQ(extractGuidWide(L"{0123}"), L"0123}");
  EXPECT_EQ(extractGuidWide(L"x{01234567-89ab-cdef-0123-456789abcdef}tail"), L"01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(extractGuidWide(L"01234567-89ab-cdef-0123-456789abcdef-more"), L"01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(extractGuidWide(L"{"), L"");

  // "-123" shows that the sign is not counted as a digit, or a comma would follow it. INT64_MIN
  // has no positive counterpart in 64 bits, so the digits cannot be had by simply negating the
  // value.
  const struct {
    int64_t value;
    const char* expected;
  } groups[] = {{1234567, "1,234,567"},
                {123456, "123,456"},
                {999, "999"},
                {1000, "1,000"},
                {0, "0"},
                {-1234, "-1,234"},
                {-123, "-123"},
                {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& g : groups) EXPECT_EQ(groupThousands(g.value), g.expected);

  // The suffix goes when it is digits alone or empty, and when something stands before the dot.
  // The two long rows mark the limit: 1021 + 2 = 1023 characters are still shortened, 1022 + 2 =
  // 1024 come back whole.
  const struct {
    std::wstring input, expected;
  } strips[] = {{L"name.123", L"name"},
                {L"name.", L"name"},
                {L"name.1a", L"name.1a"},
                {L".123", L".123"},
                {L"name", L"name"},
                {L"a.b.7", L"a.b"},
                {std::wstring(1021, L'x') + L".1", std::wstring(1021, L'x')},
                {std::wstring(1022, L'x') + L".1", std::wstring(1022, L'x') + L".1"}};
  for (const auto& s : strips) EXPECT_EQ(stripNumericExtensionWide(s.input), s.expected);
}

TEST(StringHelpersTest, RunCommandLinesCutsEachReadAtCrOrLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(runCommandLines("printf 'a\\r\\nb'"), (V{"a", "b"}));
  EXPECT_EQ(runCommandLines("printf 'x\\n\\ny\\n'"), (V{"x", "", "y"}));
  // A read runs up to the LF, and the line is cut at the first CR within it, so the text between
  // the two is lost.
  EXPECT_EQ(runCommandLines("printf 'a\\rdropped\\n'"), (V{"a"}));
  EXPECT_EQ(runCommandLines("true"), V{});
  // A line longer than 1023 bytes arrives in pieces of at most 1023.
  const V longLine = runCommandLines("head -c 2050 /dev/zero | tr '\\0' 'q'");
  // 2050 = 1023 + 1023 + 4: no byte is lost or doubled where one piece ends and the next begins.
  ASSERT_EQ(longLine.size(), 3u);
  EXPECT_EQ(longLine[0].size(), 1023u);
  EXPECT_EQ(longLine[1].size(), 1023u);
  EXPECT_EQ(longLine[2].size(), 4u);
}

// The shell gets the caller's standard descriptors and no other, even one not marked
// close-on-exec: a descriptor it held on its way to exec could keep the on-access guard's group
// alive. Its exit status comes back as a wait status.
TEST(StringHelpersTest, RunCommandLinesShellHoldsNoOtherDescriptor) {
  int extra[2];
  ASSERT_EQ(pipe(extra), 0);  // without O_CLOEXEC, as popen would have handed them on
  // F_DUPFD takes the lowest free number from 100 up, so closing just the first few descriptors
  // would not be enough to pass.
  const int high = fcntl(extra[0], F_DUPFD, 100);
  ASSERT_GE(high, 100);
  // The low seven bits of -2 are not zero, so WIFEXITED is false unless the call stores a real
  // status.
  int status = -2;
  // `ls` as a child of the shell ("; exit" keeps it from replacing the shell), so the listing
  // is the shell's own descriptors.
  const std::vector<std::string> lines = runCommandLines("ls /proc/$$/fd; exit 3", &status);
  close(extra[0]);
  close(extra[1]);
  close(high);
  std::vector<std::string> above;
  for (const std::string& line : lines)
    if (line.empty() || std::atoi(line.c_str()) > 2) above.push_back(line);
  EXPECT_TRUE(above.empty()) << "descriptors the shell held: " << testing::PrintToString(above);
  // Standard output must be in the listing. Without this check an `ls` that printed nothing would
  // pass the test above.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1"), lines.end()) << testing::PrintToString(lines);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);

  EXPECT_EQ(runCommandLines("echo out; exit 0", &status), std::vector<std::string>{"out"});
  EXPECT_EQ(status, 0);
  // $$ is the shell's own process id, so the shell dies from the signal and the caller sees that
  // instead of an exit code.
  runCommandLines("kill -9 $$", &status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
