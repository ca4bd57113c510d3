/*
 * Converts text between byte strings and wide strings whose elements hold UTF-16 units, and adds
 * the escaping, hex, Base64 and calendar work met around them. Decoders split a character above
 * 0xFFFF into a surrogate pair and encoders join it again. Two policies for bad input stand side
 * by side: fromUtf8 gives up the whole text, while pathToWide keeps each bad byte as an escape
 * that pathFromWide undoes. Both calendar conversions go through a count of days starting in 1600.
 * No changeable data is kept between calls, so they need no order.
 */
#include "foundation/TextEncoding.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/StringHelpers.h"

namespace {

bool isHighSurrogate(int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Converts with iconv in one call; what was converted before an invalid sequence or a full
// output stays in the buffer.
void iconvOnce(const char* to, const char* from, const char* input, size_t inputBytes, char* output,
               size_t outputRoom) {
  iconv_t converter = ::iconv_open(to, from);
  // With no converter the output is left as the caller had it, so a caller that must tell this
  // case apart fills the buffer beforehand.
  if (converter == reinterpret_cast<iconv_t>(-1)) return;
  // iconv takes a non-const input pointer and moves it along, so it gets copies and output itself
  // stays put.
  char* in = const_cast<char*>(input);
  char* out = output;
  ::iconv(converter, &in, &inputBytes, &out, &outputRoom);
  ::iconv_close(converter);
}

// "strIP" texts (or "subnet" texts) of the usable entries, IPv4 first.
std::string joinByFamily(const nlohmann::json& addresses, const char* member) {
  if (!addresses.is_array()) return std::string();
  std::vector<std::string> ipv4;
  std::vector<std::string> others;
  for (const nlohmann::json& entry : addresses) {
    if (!entry.is_object()) continue;
    const auto ip = entry.find("strIP");
    if (ip == entry.end() || !ip->is_string()) continue;
    const std::string& address = ip->get_ref<const std::string&>();
    if (address.empty() || address == "::1" || address == "127.0.0.1") continue;
    // Stays empty when the member is missing or not a string, and is still listed, so the subnets
    // keep the same positions as the addresses: a gap shows as "a, , b".
    std::string text;
    const auto value = entry.find(member);
    if (value != entry.end() && value->is_string()) text = value->get<std::string>();
    const auto family = entry.find("isIPv4");
    // An entry whose flag is missing or not a boolean goes with the others, after the IPv4 ones.
    const bool isIPv4 = family != entry.end() && family->is_boolean() && family->get<bool>();
    (isIPv4 ? ipv4 : others).push_back(std::move(text));
  }
  std::string result;
  for (const std::string& text : ipv4) {
    // Compares positions, not contents: a later text equal to the first still gets its separator.
    if (&text != &ipv4.front()) result += ", ";
    result += text;
  }
  for (size_t i = 0; i < others.size(); ++i) {
    if (i > 0 || !ipv4.empty()) result += ", ";
    result += others[i];
  }
  return result;
}

// February is given its common length; the code using the table adds the leap day.
const int kGregorianMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// The last month has 30 days in a leap year; the conversion loop stops at month 12, so that extra
// day needs no entry here.
const int kSolarHijriMonthDays[12] = {31, 31, 31, 31, 31, 31, 30, 30, 30, 30, 30, 29};

bool isGregorianLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

int encodeUtf8Char(wchar_t value, char* out) {
  // Signed, so that negative elements, as narrowToWide makes them, take the one-byte branch: -23
  // gives 0x69.
  const int32_t v = static_cast<int32_t>(value);
  if (v <= 0x7F) {
    out[0] = static_cast<char>(v & 0x7F);
    return 1;
  }
  if (v <= 0x7FF) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  // For example 0x20AC gives E2 82 AC. The masks drop whatever lies above the low 16 bits.
  out[0] = static_cast<char>(0xE0 | ((v >> 12) & 0x0F));
  out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (v & 0x3F));
  return 3;
}

std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // Three bytes an element is the worst case, since a pair needs four bytes for two elements.
  // encodeUtf8Char writes straight into this buffer without a bounds check and relies on that
  // room.
  std::string buffer(3 * text.size() + 5, '\0');
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int32_t v = static_cast<int32_t>(text[i]);
    if (isHighSurrogate(v) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, written as F0 9F 98 80.
      const int32_t c = 0x10000 + ((v - 0xD800) << 10) + (static_cast<int32_t>(text[i + 1]) - 0xDC00);
      buffer[n++] = static_cast<char>(0xF0 | (c >> 18));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
      ++i;
      continue;
    }
    n += static_cast<size_t>(encodeUtf8Char(text[i], &buffer[n]));
  }
  // The text ends at the first zero byte, as a C string built from it would.
  const size_t end = std::min(n, std::strlen(buffer.c_str()));
  buffer.resize(end);
  return buffer;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  // Decoded in full before any output is built, so one bad sequence gives an empty text and never
  // a partial one.
  std::vector<uint32_t> codePoints;
  codePoints.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const uint8_t first = p[i++];
    uint32_t value;
    int follow;
    if (first <= 0x7F) {
      value = first;
      follow = 0;
    } else if (first >= 0xC0 && first <= 0xDF) {
      value = first & 0x1F;
      follow = 1;
    } else if (first >= 0xE0 && first <= 0xEF) {
      value = first & 0x0F;
      follow = 2;
    } else if (first >= 0xF0 && first <= 0xF7) {
      value = first & 0x07;
      follow = 3;
    } else {
      return std::wstring();
    }
    for (int k = 0; k < follow; ++k) {
      // The index is tested before the byte is read, so a sequence cut off by the end of the text
      // is rejected without reading past it.
      if (i >= size || (p[i] & 0xC0) != 0x80) return std::wstring();
      value = (value << 6) | (p[i++] & 0x3F);
    }
    // Needed because the lead bytes let through above can still spell a surrogate or, from 0xF4
    // on, a value past 0x10FFFF.
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::wstring();
    codePoints.push_back(value);
  }
  std::wstring result;
  result.reserve(codePoints.size());
  for (uint32_t v : codePoints) {
    if (v < 0x10000) {
      result.push_back(static_cast<wchar_t>(v));
    } else {
      // The reverse of the joining in toUtf8: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
      // 0x3D give D83D and lower ten bits 0x200 give DE00.
      result.push_back(static_cast<wchar_t>(0xD800 + ((v - 0x10000) >> 10)));
      result.push_back(static_cast<wchar_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    }
  }
  return result;
}

namespace {

// One strictly valid UTF-8 sequence (shortest form, no surrogate, at most 0x10FFFF) at p; its
// length, or 0 when the bytes there are not one.
size_t strictUtf8Sequence(const uint8_t* p, size_t size, uint32_t& value) {
  // Reads a byte at once, so size must be at least 1. On a return of 0, value may hold a
  // half-built number and must not be used.
  const uint8_t first = p[0];
  size_t follow;
  uint32_t minimum;
  if (first <= 0x7F) {
    value = first;
    return 1;
  } else if (first >= 0xC2 && first <= 0xDF) {
    value = first & 0x1F;
    follow = 1;
    minimum = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    value = first & 0x0F;
    follow = 2;
    minimum = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    value = first & 0x07;
    follow = 3;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (size < follow + 1) return 0;
  for (size_t k = 1; k <= follow; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[k] & 0x3F);
  }
  // The minimum catches overlong forms that the lead byte alone does not show: E0 80 AF decodes to
  // 0x2F, below 0x800. Accepting one would break the round trip, as encoding 0x2F again gives a
  // single byte.
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  return follow + 1;
}

constexpr int32_t kEscapedByteBase = 0xDC00;

// The range starts at 0x80 because a byte below that is a valid sequence by itself and is never
// escaped.
bool isEscapedByte(int32_t v) { return v >= kEscapedByteBase + 0x80 && v <= kEscapedByteBase + 0xFF; }

}  // namespace

std::wstring pathToWide(const std::string& bytes) {
  std::wstring result;
  result.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t value = 0;
    const size_t length = strictUtf8Sequence(p + i, bytes.size() - i, value);
    // Only one byte is given up, and decoding starts afresh at the next: E2 82 41 becomes DCE2,
    // DC82 and a plain 'A'.
    if (length == 0) {
      result.push_back(static_cast<wchar_t>(kEscapedByteBase + p[i]));
      ++i;
      continue;
    }
    if (value < 0x10000) {
      result.push_back(static_cast<wchar_t>(value));
    } else {
      result.push_back(static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10)));
      result.push_back(static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return result;
}

std::string pathFromWide(const std::wstring& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int32_t v = static_cast<int32_t>(text[i]);
    // Pairs must be tested before escapes, because the low half of a real pair can fall in the
    // escape range. The reverse mix-up cannot come from pathToWide: it rejects encoded surrogates,
    // so each high half it writes is followed by its own low half.
    if (isHighSurrogate(v) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      result += toUtf8(text.substr(i, 2));
      ++i;
    } else if (isEscapedByte(v)) {
      result.push_back(static_cast<char>(v - kEscapedByteBase));
    } else {
      // Encoded singly rather than through toUtf8, which would drop a zero element and so lose a
      // zero byte.
      char buffer[3];
      result.append(buffer, static_cast<size_t>(encodeUtf8Char(text[i], buffer)));
    }
  }
  return result;
}

std::wstring utf16ToWide(const void* units, int32_t count) {
  if (!units || count < -1) return std::wstring();
  const auto* bytes = static_cast<const uint8_t*>(units);
  std::wstring result;
  for (size_t i = 0; count == -1 || i < static_cast<size_t>(count); ++i) {
    uint16_t unit;
    // Copied bytewise because units may start at an odd address.
    std::memcpy(&unit, bytes + 2 * i, sizeof unit);
    if (count == -1 && unit == 0) break;
    result.push_back(static_cast<wchar_t>(unit));
  }
  return result;
}

std::string wideToUtf16(const std::wstring& text) {
  // The two extra bytes stay zero and form the closing unit.
  std::string image(2 * text.size() + 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const uint16_t unit = static_cast<uint16_t>(text[i] & 0xFFFF);
    std::memcpy(&image[2 * i], &unit, sizeof unit);
  }
  return image;
}

int utf16ByteLength(const void* buffer) {
  if (!buffer) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // Steps by whole units, so the zero high byte of 'A' (41 00) followed by a low byte of zero does
  // not end the text. The buffer must hold a zero unit, as nothing else stops the loop.
  int offset = 0;
  while (bytes[offset] != 0 || bytes[offset + 1] != 0) offset += 2;
  return offset;
}

void utf16leToUtf8Buffer(const void* input, char* output, int32_t capacity) {
  if (!input || !output || capacity <= 0) return;
  const size_t inputBytes = static_cast<size_t>(utf16ByteLength(input));
  // capacity counts bytes. For ASCII the second bound is exact: "abc" takes 6 bytes in and 3 out.
  const size_t room = std::min(static_cast<size_t>(capacity), inputBytes / 2);
  iconvOnce("UTF-8", "UTF-16LE", static_cast<const char*>(input), inputBytes, output, room);
}

void utf8ToUtf16leBuffer(const char* input, void* output, int32_t capacity) {
  if (!input || !output || capacity <= 0) return;
  const size_t inputBytes = std::strlen(input);
  // Twice the input is enough for any valid text: one byte becomes two, two or three become two,
  // and four become a pair of four.
  const size_t room = std::min(static_cast<size_t>(capacity), 2 * inputBytes);
  iconvOnce("UTF-16LE", "UTF-8", input, inputBytes, static_cast<char*>(output), room);
}

std::wstring narrowToWide(const std::string& text) {
  std::wstring result(text.size(), L'\0');
  // Without the signed char step the result for bytes from 0x80 on would depend on whether the
  // platform's char is signed.
  for (size_t i = 0; i < text.size(); ++i) result[i] = static_cast<wchar_t>(static_cast<signed char>(text[i]));
  return result;
}

std::string wideToNarrow(const std::wstring& text) {
  std::string result(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) result[i] = static_cast<char>(text[i] & 0xFF);
  return result;
}

std::string base64Encode(const void* data, uint32_t length) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!data || length == 0) return std::string();
  const auto* in = static_cast<const uint8_t*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four indexes of six bits: "Man" is 0x4D616E and gives
    // "TWFu".
    const uint32_t group = static_cast<uint32_t>(in[i]) << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  // One or two bytes may remain. They are padded with zero bits, and '=' fills the group up to
  // four: "M" gives "TQ==".
  const size_t rest = length - i;
  if (rest == 1) {
    const uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += "==";
  } else if (rest == 2) {
    const uint32_t group = static_cast<uint32_t>(in[i]) << 16 | in[i + 1] << 8;
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += '=';
  }
  return out;
}

std::string intToHexString(int32_t value) {
  if (value <= 0) return "0";
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

void byteToHexDigitsLower(uint8_t byte, char* out) {
  static const char digits[] = "0123456789abcdef";
  if (!out) return;
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 0x0F];
}

std::string formatNumberWithHex(const void* bytes, int count, uint64_t number) {
  return std::to_string(number) + ":" + toHexString(bytes, count);
}

void percentEscape(const void* bytes, size_t count, std::string& out) {
  static const char digits[] = "0123456789ABCDEF";
  // Emptied before anything is read, so null input gives an empty result and bytes must not point
  // into out.
  out.clear();
  if (!bytes) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = in[i];
    // A percent sign is doubled, not written in hex: "a;b 5%" becomes "a%3Bb%205%%".
    if (b == '%') {
      out += "%%";
    } else if (b == ';') {
      out += "%3B";
    } else if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    } else {
      out += static_cast<char>(b);
    }
  }
}

void percentEscapeWide(const std::wstring& text, size_t start, std::string& out) {
  // substr throws when start lies past the end, hence the test. start counts elements, not bytes
  // or characters, so one that falls inside a pair leaves a lone surrogate, encoded as three
  // bytes.
  const std::string utf8 = start < text.size() ? toUtf8(text.substr(start)) : std::string();
  percentEscape(utf8.data(), utf8.size(), out);
}

std::string urlFormEncode(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that the shifts below give indexes from 0 to 15 for bytes from 0x80 on too.
    const auto b = static_cast<uint8_t>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       std::strchr("!'()*-._~", b) != nullptr;
    // strchr also finds the closing zero of its list, so a zero byte would pass as plain without
    // this test; it is written as "%00".
    if (b != 0 && plain) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    }
  }
  return out;
}

std::string joinAddressesByFamily(const nlohmann::json& addresses) { return joinByFamily(addresses, "strIP"); }

std::string joinSubnetsByFamily(const nlohmann::json& addresses) { return joinByFamily(addresses, "subnet"); }

int gregorianToSolarHijri(CalendarDate* out, const CalendarDate& gregorian) {
  if (!out) return 0;
  const int32_t y = gregorian.year;
  const int32_t m = gregorian.month;
  // For years from 1600 on, the days from 1 January 1600 to 1 January of y. The three quotients
  // count the leap years before y: for 2024 they are 106, 5 and 2, so n = 154760 + 106 - 5 + 2 =
  // 154863.
  int64_t n = 365LL * (y - 1600) + (y - 1597) / 4 - (y - 1501) / 100 + (y - 1201) / 400;
  for (int32_t i = 0; i < m - 1 && i < 12; ++i) n += kGregorianMonthDays[i];
  // The table has 28 days for February, so the leap day counts only for dates after it.
  if (m > 2 && isGregorianLeap(y)) n += 1;
  n += gregorian.day - 1;
  // Moves day 0 to 20 March 1600, which is 1 of month 1 in 979. For 20 March 2024, n is 154942
  // before this line and 154863 after it.
  n -= 79;

  // 33 years hold 8 leap days, 12053 days in all, and 4 years hold 1461. 154863 is 12 cycles and 7
  // blocks with nothing left: 979 + 396 + 28 = 1403, first day.
  int64_t year = 979 + 33 * (n / 12053) + 4 * ((n % 12053) / 1461);
  int64_t r = (n % 12053) % 1461;
  // The first year of a block is the leap one, with days 0 to 365. Taking its extra day off lets
  // the rest divide evenly: 366 becomes day 0 of the second year.
  if (r > 365) {
    year += (r - 1) / 365;
    r = (r - 1) % 365;
  }
  int32_t month = 1;
  // Stopping at month 12 lets the 30th day of a leap year's last month stay there.
  while (month < 12 && r >= kSolarHijriMonthDays[month - 1]) {
    r -= kSolarHijriMonthDays[month - 1];
    ++month;
  }
  out->year = static_cast<int32_t>(year);
  out->month = month;
  out->day = static_cast<int32_t>(r + 1);
  return out->day;
}

int solarHijriToGregorian(CalendarDate* out, const CalendarDate& solarHijri) {
  if (!out) return 0;
  const int64_t y = solarHijri.year - 979;
  // The same day count in reverse: 8 leap days for each full cycle of 33 years, then one for each
  // fourth year begun. For 1403, y is 424, so n = 154760 + 96 + 7 = 154863.
  int64_t n = 365 * y + 8 * (y / 33) + (y % 33 + 3) / 4;
  for (int32_t i = 0; i < solarHijri.month - 1 && i < 12; ++i) n += kSolarHijriMonthDays[i];
  n += solarHijri.day - 1;
  // Back to counting from 1 January 1600, so 1403 starts at 154942.
  n += 79;

  // 400 Gregorian years are 146097 days. 154942 leaves 8845 in the cycle that starts in 2000.
  int64_t year = 1600 + 400 * (n / 146097);
  n %= 146097;
  bool leap = true;
  // The first century of a cycle starts with a leap year and has 36525 days, the other three
  // 36524. Removing that one day makes them divide evenly.
  if (n >= 36525) {
    --n;
    year += 100 * (n / 36524);
    n %= 36524;
    // The first year of these later centuries has only 365 days. Past it, a day is put back so
    // that the blocks of 1461 below fit; within it, the leap day is ruled out. 1 March 1700
    // arrives here as 59, and 31 + 28 leads to the right month.
    if (n >= 365)
      ++n;
    else
      leap = false;
  }
  year += 4 * (n / 1461);
  n %= 1461;
  // Same step as for centuries: only the first year of a block has 366 days, so a later one loses
  // the leap day. 8845 leaves 79 in 2024, which stays leap, and 79 - 31 - 29 = 19 gives 20 March.
  if (n >= 366) {
    leap = false;
    --n;
    year += n / 365;
    n %= 365;
  }
  int32_t month = 1;
  while (month < 12) {
    const int length = kGregorianMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (n < length) break;
    n -= length;
    ++month;
  }
  out->year = static_cast<int32_t>(year);
  out->month = month;
  out->day = static_cast<int32_t>(n + 1);
  return out->day;
}

std::wstring getProcessExePathWide(int pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  // readlink writes no terminator, so the length alone marks the end. An empty result can also
  // mean a target that is not valid UTF-8.
  if (length < 0) return std::wstring();
  return fromUtf8(std::string(target, static_cast<size_t>(length)));
}

bool getFdPathWide(int fd, wchar_t* buffer) {
  if (!buffer) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  // A target that does not decode still returns true, with an empty text in buffer. For an
  // unlinked file the kernel adds " (deleted)" to the target, and it is passed on.
  if (length < 0) return false;
  // At most 4095 bytes decode to at most 4095 elements, so the terminator always fits.
  const std::wstring path = fromUtf8(std::string(target, static_cast<size_t>(length)));
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = L'\0';
  return true;
}
