/*
 * Checks the exact bytes and wide elements that the text conversions give, malformed input
 * included, and also base64, escapes, hex, address joins, calendar dates and paths read from
 * /proc. Most tests run a table of literal cases through free functions, with bytes() and wide()
 * building values that string literals express badly. Wide text holds UTF-16 units, one to an
 * element, so a character above U+FFFF takes two. The tests share no state.
 */
#include "foundation/TextEncoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace {

// Takes ints so that values such as 0xC3 can be listed without a narrowing error. A zero is kept
// as data, where a C string would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The negative cases count on a 32-bit signed wchar_t, which keeps each int's value. So 0x1F600
// stays a single element, and a surrogate pair has to be listed as two.
std::wstring wide(std::initializer_list<int> values) {
  std::wstring out;
  for (int v : values) out += static_cast<wchar_t>(v);
  return out;
}

// One-way cases do not reverse: a lone 0xD800 encodes to ED A0 80, yet decoding those bytes gives
// empty text.
enum class Direction { ToUtf8, FromUtf8, Both };

struct ConversionCase {
  const char* name;
  Direction direction;
  std::wstring wideText;
  std::string utf8;
};

// Each case states what toUtf8 gives for the wide text and/or what fromUtf8 gives for the bytes.
TEST(TextEncodingTest, Utf8ConversionEdgeCases) {
  // The pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, hence four bytes. A
  // negative element keeps its low seven bits: -23 ends in 0xE9 and gives 0x69, while -128 gives 0
  // and ends the text like a real zero. Decoding accepts overlong forms, C1 81 being (1 << 6) | 1
  // = 'A', but the other malformed sequences here empty the whole result, even after good text.
  const ConversionCase cases[] = {
      {"empty", Direction::Both, L"", ""},
      {"ascii", Direction::Both, L"abc", "abc"},
      {"two-byte", Direction::Both, wide({0xE9}), bytes({0xC3, 0xA9})},
      {"two-byte U+00C0", Direction::Both, wide({0xC0}), bytes({0xC3, 0x80})},
      {"three-byte", Direction::Both, wide({0x20AC}), bytes({0xE2, 0x82, 0xAC})},
      {"top of the basic plane", Direction::Both, wide({0xFFFF}), bytes({0xEF, 0xBF, 0xBF})},
      {"surrogate pair", Direction::Both, wide({0xD83D, 0xDE00}), bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"highest character", Direction::Both, wide({0xDBFF, 0xDFFF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"pair inside text", Direction::Both, wide({'a', 0xD83D, 0xDE00, 'b'}),
       bytes({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'})},
      {"lone high surrogate", Direction::ToUtf8, wide({0xD800}), bytes({0xED, 0xA0, 0x80})},
      {"lone low surrogate", Direction::ToUtf8, wide({0xDC00, 'x'}), bytes({0xED, 0xB0, 0x80, 'x'})},
      {"swapped pair", Direction::ToUtf8, wide({0xDE00, 0xD83D}), bytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
      {"high surrogate at the end", Direction::ToUtf8, wide({'a', 0xD83D}), bytes({'a', 0xED, 0xA0, 0xBD})},
      {"negative element", Direction::ToUtf8, wide({-23}), bytes({0x69})},
      {"negative element -1", Direction::ToUtf8, wide({'a', -1}), bytes({'a', 0x7F})},
      {"negative element with low bits 0 cuts", Direction::ToUtf8, wide({'a', -128, 'b'}), "a"},
      {"element above 0xFFFF keeps low 16 bits", Direction::ToUtf8, wide({0x1F600}), bytes({0xEF, 0x98, 0x80})},
      {"zero element cuts the text", Direction::ToUtf8, wide({'a', 0, 'b'}), "a"},
      {"leading zero element", Direction::ToUtf8, wide({0, 'b'}), ""},
      {"single zero byte", Direction::FromUtf8, wide({0}), bytes({0})},
      {"zero byte inside", Direction::FromUtf8, wide({'a', 0, 'b'}), bytes({'a', 0, 'b'})},
      {"encoded surrogate", Direction::FromUtf8, L"", bytes({0xED, 0xA0, 0x80})},
      {"overlong two-byte A", Direction::FromUtf8, L"A", bytes({0xC1, 0x81})},
      {"overlong NUL", Direction::FromUtf8, wide({0}), bytes({0xC0, 0x80})},
      {"overlong three-byte slash", Direction::FromUtf8, L"/", bytes({0xE0, 0x80, 0xAF})},
      {"stray 0xFF at the end", Direction::FromUtf8, L"", bytes({'a', 'b', 0xC3, 0xA9, 0xFF})},
      {"lone continuation byte", Direction::FromUtf8, L"", bytes({'a', 0x80})},
      {"five-byte lead", Direction::FromUtf8, L"", bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {"truncated sequence", Direction::FromUtf8, L"", bytes({'a', 0xE2, 0x82})},
      {"bad continuation", Direction::FromUtf8, L"", bytes({0xC3, 'A'})},
      {"above U+10FFFF", Direction::FromUtf8, L"", bytes({0xF4, 0x90, 0x80, 0x80})},
      {"0xF7 lead above range", Direction::FromUtf8, L"", bytes({0xF7, 0xBF, 0xBF, 0xBF})},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.direction != Direction::FromUtf8) {
      EXPECT_EQ(toUtf8(c.wideText), c.utf8);
    }
    if (c.direction != Direction::ToUtf8) {
      EXPECT_EQ(fromUtf8(c.utf8), c.wideText);
    }
  }
}

// Each call sees one element and not its neighbours, so a high surrogate gets three bytes of its
// own. Zero is written as a byte and counted, whereas toUtf8 stops there.
TEST(TextEncodingTest, EncodeUtf8CharNeverFormsPairs) {
  const struct {
    int value;
    std::string expected;
  } cases[] = {{'A', "A"},
               {-23, bytes({0x69})},
               {0x7FF, bytes({0xDF, 0xBF})},
               {0xD83D, bytes({0xED, 0xA0, 0xBD})},
               {0, bytes({0})}};
  for (const auto& c : cases) {
    char out[3];
    const int n = encodeUtf8Char(static_cast<wchar_t>(c.value), out);
    EXPECT_EQ(std::string(out, n), c.expected) << c.value;
  }
}

TEST(TextEncodingTest, Utf16Images) {
  // The zero at index 4 ends a read of length -1 after four units, while an explicit count of 6
  // carries on through it to 0x42.
  const uint16_t units[] = {0x41, 0x8000, 0xD83D, 0xDE00, 0, 0x42};
  EXPECT_EQ(utf16ToWide(units, -1), wide({0x41, 0x8000, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToWide(units, 6), wide({0x41, 0x8000, 0xD83D, 0xDE00, 0, 0x42}));
  EXPECT_EQ(utf16ToWide(units + 1, 1)[0], 32768) << "units are unsigned";
  EXPECT_EQ(utf16ToWide(units + 4, -1), L"");
  EXPECT_EQ(utf16ToWide(nullptr, 3), L"");

  // The size of the image includes a two-byte terminator. Units are stored low byte first: 0xD83D
  // becomes 3D D8, and -1 is cut to FFFF.
  EXPECT_EQ(wideToUtf16(L""), bytes({0, 0}));
  EXPECT_EQ(wideToUtf16(L"A"), bytes({0x41, 0, 0, 0}));
  EXPECT_EQ(wideToUtf16(wide({0xD83D, 0x1234, -1})), bytes({0x3D, 0xD8, 0x34, 0x12, 0xFF, 0xFF, 0, 0}));

  const uint16_t a100[] = {0x41, 0x100, 0};
  // The length is in bytes and leaves out the terminator. On a little-endian machine this buffer
  // is 41 00 00 01 00 00, so the zero bytes at offsets 1 and 2 belong to different units and must
  // not end the scan.
  EXPECT_EQ(utf16ByteLength(a100), 4);
  // A zero byte that is only half of a unit does not end the buffer.
  const uint16_t halfZero[] = {0x4100, 0x0041, 0};
  EXPECT_EQ(utf16ByteLength(halfZero), 4);
  EXPECT_EQ(utf16ByteLength(nullptr), 0);

  // The image round-trips through the unit reader.
  const std::wstring text = wide({'x', 0xE9, 0xD83D, 0xDE00});
  const std::string image = wideToUtf16(text);
  EXPECT_EQ(utf16ToWide(image.data(), -1), text);
}

TEST(TextEncodingTest, ByteWiseWideningRoundTrips) {
  // Widening sign-extends each byte, so 0xE9 becomes -23. Narrowing keeps only the low byte, which
  // is why 0x1E9 below gives 0xE9 as well.
  EXPECT_EQ(narrowToWide(bytes({0xE9})), wide({-23}));
  EXPECT_EQ(wideToNarrow(wide({-23})), bytes({0xE9}));
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::wstring widened = narrowToWide(all);
  ASSERT_EQ(widened.size(), 256u);
  EXPECT_EQ(widened[0x7F], 0x7F);
  EXPECT_EQ(widened[0x80], -128);
  EXPECT_EQ(widened[0xFF], -1);
  EXPECT_EQ(wideToNarrow(widened), all);
  EXPECT_EQ(wideToNarrow(wide({0x1E9, 0x41})), bytes({0xE9, 0x41}));
}

// File names are bytes: valid UTF-8 reads as text, anything else survives the round trip.
TEST(TextEncodingTest, FileNamesRoundTripEveryByte) {
  // A byte outside valid UTF-8 becomes 0xDC00 plus its value, so 0xE9 reads as 0xDCE9 and can be
  // turned back. This is stricter than fromUtf8: an overlong form is escaped byte by byte instead
  // of accepted, and text after a cut sequence is still read.
  const struct {
    const char* name;
    std::string path;
    std::wstring asWide;
  } cases[] = {
      {"ASCII", "/tmp/a.txt", L"/tmp/a.txt"},
      {"UTF-8 and a pair", bytes({'/', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}), wide({'/', 0xE9, 0xD83D, 0xDE00})},
      {"Latin-1", bytes({'c', 'a', 'f', 0xE9}), wide({'c', 'a', 'f', 0xDCE9})},
      {"overlong form", bytes({0xC1, 0x81}), wide({0xDCC1, 0xDC81})},
      {"encoded surrogate", bytes({0xED, 0xA0, 0x80}), wide({0xDCED, 0xDCA0, 0xDC80})},
      {"cut sequence", bytes({0xE2, 0x82, 'x'}), wide({0xDCE2, 0xDC82, 'x'})},
      // A pair whose low half lies in the escape range is still a pair.
      {"pair in escape range", bytes({0xF0, 0x90, 0x82, 0x80}), wide({0xD800, 0xDC80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathToWide(c.path), c.asWide);
    EXPECT_EQ(pathFromWide(c.asWide), c.path);
  }
  std::string all;
  // Starts at 1 since a POSIX name cannot hold a zero byte. In rising order no lead byte is
  // followed by a continuation byte, so every byte from 0x80 up is invalid UTF-8.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(pathFromWide(pathToWide(all)), all);
  // Where the name is valid UTF-8 the two agree with the plain conversions.
  EXPECT_EQ(pathToWide("/tmp/\xC3\xA9"), fromUtf8("/tmp/\xC3\xA9"));
}

TEST(TextEncodingTest, Base64) {
  // Three input bytes make four digits, so one byte left over ends in two '=' and two left over
  // end in one.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="},         {"a", "YQ=="},
               {"", ""},        {"Man is", "TWFuIGlz"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.input, static_cast<uint32_t>(std::strlen(c.input))), c.expected);
  EXPECT_EQ(base64Encode(nullptr, 3), "");
}

TEST(TextEncodingTest, IconvBuffersBoundTheirOutput) {
  // 10 units; one needs two UTF-8 bytes, so the 10 bytes of room end the text early.
  const std::wstring text = wide({0xE9, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
  const std::string input = wideToUtf16(text);
  // Zero-filled with one spare byte, because the call writes no terminator of its own.
  char output[512 + 1] = {};
  utf16leToUtf8Buffer(input.data(), output, 512);
  EXPECT_EQ(std::string(output), bytes({0xC3, 0xA9, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}));

  char small[8];
  std::memset(small, '#', sizeof small);
  utf16leToUtf8Buffer(wideToUtf16(L"abcdef").data(), small, 4);
  EXPECT_EQ(std::string(small, 8), "abcd####") << "no terminator, capacity respected";
  utf16leToUtf8Buffer(input.data(), nullptr, 10);  // nothing happens

  uint8_t units[32] = {};
  utf8ToUtf16leBuffer("A\xC3\xA9\xF0\x9F\x98\x80", units, 31);
  const uint8_t expected[] = {0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
  EXPECT_EQ(std::memcmp(units, expected, sizeof expected), 0);

  // Stops at the first invalid sequence, keeping what came before.
  uint8_t partial[16] = {};
  // 0xFF never occurs in UTF-8, so output ends after two units, whereas fromUtf8 drops the good
  // text too.
  utf8ToUtf16leBuffer("ab\xFFzz", partial, 15);
  const uint8_t partialExpected[] = {'a', 0, 'b', 0, 0, 0};
  EXPECT_EQ(std::memcmp(partial, partialExpected, sizeof partialExpected), 0);
}

TEST(TextEncodingTest, EscapingAndFormatting) {
  std::string out = "old";
  percentEscape("a;b%", 4, out);
  // A percent sign is doubled, not written as %25, and the hex digits are upper case.
  EXPECT_EQ(out, "a%3Bb%%");
  percentEscape(" \t", 2, out);
  EXPECT_EQ(out, "%20%09");
  percentEscape("\xE9\x7F~", 3, out);
  EXPECT_EQ(out, "%E9%7F~");
  // The number is the index where escaping starts, not a length as in percentEscape: 2 skips both
  // x's, and 5 lies past the end and leaves an empty string.
  percentEscapeWide(L"xx\u00E9", 2, out);
  EXPECT_EQ(out, "%C3%A9");
  percentEscapeWide(L"x", 5, out);
  EXPECT_EQ(out, "");

  EXPECT_EQ(urlFormEncode("a b/c"), "a+b%2fc");
  EXPECT_EQ(urlFormEncode("!'()*-._~Az9"), "!'()*-._~Az9");
  EXPECT_EQ(urlFormEncode(std::string("\xE9\0", 2)), "%e9%00");

  EXPECT_EQ(intToHexString(0), "0");
  EXPECT_EQ(intToHexString(-5), "0");
  EXPECT_EQ(intToHexString(255), "FF");
  EXPECT_EQ(intToHexString(0x7FFFFFFF), "7FFFFFFF");
  char digits[2];
  byteToHexDigitsLower(0xAB, digits);
  EXPECT_EQ(std::string(digits, 2), "ab");
  const uint8_t raw[] = {0x0A, 0xFF};
  EXPECT_EQ(formatNumberWithHex(raw, 2, 18446744073709551615ull), "18446744073709551615:0AFF");
}

TEST(TextEncodingTest, AddressJoins) {
  // Loopback entries and the one with an empty strIP are left out of both lists, the latter even
  // though it has a subnet. An entry without isIPv4 is grouped with IPv6. IPv4 comes first, and
  // each group keeps its input order.
  const nlohmann::json addresses = nlohmann::json::parse(R"([
    {"strIP": "10.0.0.2", "subnet": "10.0.0.0/8", "isIPv4": true},
    {"strIP": "fe80::1", "subnet": "fe80::/64", "isIPv4": false},
    {"strIP": "127.0.0.1", "subnet": "127.0.0.0/8", "isIPv4": true},
    {"strIP": "::1", "subnet": "::1/128", "isIPv4": false},
    {"strIP": "", "subnet": "x", "isIPv4": true},
    {"strIP": "192.168.1.4", "subnet": "192.168.1.0/24", "isIPv4": true},
    {"strIP": "2001:db8::5", "subnet": "2001:db8::/32"}
  ])");
  EXPECT_EQ(joinAddressesByFamily(addresses), "10.0.0.2, 192.168.1.4, fe80::1, 2001:db8::5");
  EXPECT_EQ(joinSubnetsByFamily(addresses), "10.0.0.0/8, 192.168.1.0/24, fe80::/64, 2001:db8::/32");
  EXPECT_EQ(joinAddressesByFamily(nlohmann::json::parse(R"([{"strIP": "fe80::1"}])")), "fe80::1");
  EXPECT_EQ(joinAddressesByFamily(nlohmann::json::parse(R"({"strIP": "1.2.3.4"})")), "");
  EXPECT_EQ(joinAddressesByFamily(nlohmann::json::array()), "");
}

TEST(TextEncodingTest, SolarHijriCalendar) {
  // The first six months have 31 days and the next five 30, so 1399-10-11 is day 6*31 + 3*30 + 11
  // = 287, which counted from 2020-03-20 is 2020-12-31. The last month has 29 days or, as in 1403,
  // 30.
  const struct {
    CalendarDate gregorian, solarHijri;
  } cases[] = {
      {{2000, 3, 20}, {1379, 1, 1}},   {{2000, 3, 19}, {1378, 12, 29}}, {{2024, 3, 20}, {1403, 1, 1}},
      {{2023, 3, 21}, {1402, 1, 1}},   {{2025, 3, 20}, {1403, 12, 30}}, {{2020, 12, 31}, {1399, 10, 11}},
      {{2026, 12, 13}, {1405, 9, 22}}, {{1979, 2, 11}, {1357, 11, 22}},
  };
  for (const auto& c : cases) {
    CalendarDate result;
    EXPECT_EQ(gregorianToSolarHijri(&result, c.gregorian), c.solarHijri.day);
    EXPECT_EQ(result.year, c.solarHijri.year);
    EXPECT_EQ(result.month, c.solarHijri.month);
    EXPECT_EQ(result.day, c.solarHijri.day);
    EXPECT_EQ(solarHijriToGregorian(&result, c.solarHijri), c.gregorian.day);
    EXPECT_EQ(result.year, c.gregorian.year);
    EXPECT_EQ(result.month, c.gregorian.month);
    EXPECT_EQ(result.day, c.gregorian.day);
  }
  EXPECT_EQ(gregorianToSolarHijri(nullptr, {2000, 3, 20}), 0);
  EXPECT_EQ(solarHijriToGregorian(nullptr, {1379, 1, 1}), 0);
  // Out-of-range months stay inside the month tables.
  CalendarDate odd;
  // No values are checked: the calls only have to return for months 99 and -4.
  gregorianToSolarHijri(&odd, {2000, 99, 1});
  solarHijriToGregorian(&odd, {1379, -4, 1});
}

TEST(TextEncodingTest, ProcLinksDecodeUtf8) {
  char self[4096];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  EXPECT_EQ(toUtf8(getProcessExePathWide(::getpid())), std::string(self));
  EXPECT_EQ(getProcessExePathWide(-1), L"");

  char dir[] = "/tmp/vexo-te-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/caf\xC3\xA9-\xF0\x9F\x98\x80";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  wchar_t buffer[4096];
  ASSERT_TRUE(getFdPathWide(fd, buffer));
  EXPECT_EQ(std::wstring(buffer), fromUtf8(path));
  // Seven elements cover six characters, as the one above U+FFFF takes two.
  EXPECT_EQ(std::wstring(buffer).substr(std::wstring(buffer).size() - 7),
            wide({'c', 'a', 'f', 0xE9, '-', 0xD83D, 0xDE00}));
  ::close(fd);
  // The file still exists, so it is the closed descriptor that makes this fail.
  EXPECT_FALSE(getFdPathWide(fd, buffer));
  EXPECT_FALSE(getFdPathWide(0, nullptr));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
