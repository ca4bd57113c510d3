/*
 * Narrow and wide texts go through the same templates, so the two variants of an operation follow
 * one set of rules and the public functions mostly just forward to them. Whole-text case
 * conversion asks the current locale, while the ignore-case prefix and suffix tests use a fixed
 * ASCII mapping that no locale changes. The in-place functions edit the caller's text and return a
 * reference to it; the copying ones build a local text, run the in-place step on it and return the
 * result by value.
 */
#include "foundation/StringHelpers.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Value of one hex digit; anything that is not a digit counts as 0.
uint8_t hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// Comparing against narrow literals works for wchar_t too, since both sides are promoted to
// integers. Characters outside 'A'-'Z', accented letters included, come back unchanged.
template <typename Char>
Char mapAsciiLower(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool sameChar(Char a, Char b, bool ignoreCase) {
  return ignoreCase ? mapAsciiLower(a) == mapAsciiLower(b) : a == b;
}

template <typename String>
bool startsWithImpl(const String& text, const String& prefix, bool ignoreCase) {
  if (text.empty()) return prefix.empty();
  if (prefix.empty()) return true;
  // Must come before the loop, which indexes text by prefix positions and would otherwise run past
  // its end.
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!sameChar(text[i], prefix[i], ignoreCase)) return false;
  return true;
}

template <typename String>
bool endsWithImpl(const String& text, const String& suffix, bool ignoreCase) {
  if (text.empty()) return suffix.empty();
  if (suffix.empty()) return true;
  if (suffix.size() > text.size()) return false;
  // Cannot wrap below zero, because a longer suffix has already been turned away. For
  // "archive.tar" and ".tar" it is 11 - 4 = 7.
  const size_t offset = text.size() - suffix.size();
  // Testing before decrementing lets the unsigned index visit size - 1 down to 0 and then stop
  // instead of wrapping round.
  for (size_t i = suffix.size(); i-- > 0;)
    if (!sameChar(text[offset + i], suffix[i], ignoreCase)) return false;
  return true;
}

template <typename String>
String replaceAllImpl(const String& text, const String& search, const String& replacement) {
  String result = text;
  // An empty search text would be found at every position, so the loop below would never end.
  if (result.empty() || search.empty()) return result;
  size_t pos = 0;
  while ((pos = result.find(search, pos)) != String::npos) {
    result.replace(pos, search.size(), replacement);
    // Stepping over the inserted text is what ends the loop when the replacement contains the
    // search text, as in "a" to "aa". Replacing "aa" by "b" in "aaa" gives "ba": the scan resumes
    // at 1, where a single 'a' is left.
    pos += replacement.size();
  }
  return result;
}

template <typename String, typename Char>
std::vector<String> splitImpl(const String& text, Char separator) {
  std::vector<String> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last field has no separator after it. When the text ends in one, start equals the size,
  // which substr accepts, so "a," gives "a" and "".
  pieces.push_back(text.substr(start));
  return pieces;
}

template <typename String>
String joinImpl(const std::vector<String>& items, const String& separator) {
  String result;
  for (const String& item : items) {
    // The test looks at the result, not the position, so leading empty items vanish while later
    // ones keep their separator: "", "a", "", "b" gives "a, , b".
    if (!result.empty()) result += separator;
    result += item;
  }
  return result;
}

// The cast is needed because isspace is undefined for negative values other than EOF, which bytes
// above 0x7F become where char is signed.
bool isTrimmed(char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); }
bool isTrimmed(wchar_t c) { return c == L'\0' || std::iswspace(static_cast<wint_t>(c)); }

template <typename String>
String& trimRightImpl(String& text) {
  size_t end = text.size();
  while (end > 0 && isTrimmed(text[end - 1])) --end;
  if (end != text.size()) {
    text.erase(end);
    // Asks for the spare capacity back, which heldBytes would otherwise still count. A text with
    // nothing to trim keeps its buffer.
    text.shrink_to_fit();
  }
  return text;
}

template <typename String>
String& trimLeftImpl(String& text) {
  size_t begin = 0;
  while (begin < text.size() && isTrimmed(text[begin])) ++begin;
  if (begin != 0) {
    text.erase(0, begin);
    text.shrink_to_fit();
  }
  return text;
}

}  // namespace

char asciiToLower(char c) { return mapAsciiLower(c); }
wchar_t asciiToLowerWide(wchar_t c) { return mapAsciiLower(c); }
char asciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
wchar_t asciiToUpperWide(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c; }

std::string toLower(const std::string& text) {
  std::string result = text;
  // The reference names the local text, but the return type is a value, so the caller receives a
  // copy made before the local goes away.
  return toLowerInPlace(result);
}

std::string toUpper(const std::string& text) {
  std::string result = text;
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::wstring toLowerWide(const std::wstring& text) {
  std::wstring result = text;
  // Each element is mapped on its own, so a character stored as a surrogate pair is never seen as
  // one letter.
  for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return result;
}

std::wstring toUpperWide(const std::wstring& text) {
  std::wstring result = text;
  return toUpperInPlaceWide(result);
}

std::string& toLowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toLowerCopy(const char* text) {
  if (!text) return std::string();
  std::string result(text);
  return toLowerInPlace(result);
}

std::wstring& toUpperInPlaceWide(std::wstring& text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

std::wstring toUpperCopyWide(const wchar_t* text) {
  if (!text) return std::wstring();
  std::wstring result(text);
  return toUpperInPlaceWide(result);
}

bool startsWith(const std::string& text, const std::string& prefix, bool ignoreCase) {
  return startsWithImpl(text, prefix, ignoreCase);
}
bool startsWithWide(const std::wstring& text, const std::wstring& prefix, bool ignoreCase) {
  return startsWithImpl(text, prefix, ignoreCase);
}
bool endsWith(const std::string& text, const std::string& suffix, bool ignoreCase) {
  return endsWithImpl(text, suffix, ignoreCase);
}
bool endsWithWide(const std::wstring& text, const std::wstring& suffix, bool ignoreCase) {
  return endsWithImpl(text, suffix, ignoreCase);
}

std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
  return replaceAllImpl(text, search, replacement);
}
std::wstring replaceAllWide(const std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
  return replaceAllImpl(text, search, replacement);
}

void bytesToHex(char* out, const void* bytes, int n) {
  if (!out || !bytes || n <= 0) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < n; ++i) {
    // The high nibble goes first: 0xA7 becomes 'A' then '7'.
    out[2 * i] = kHexDigits[in[i] >> 4];
    out[2 * i + 1] = kHexDigits[in[i] & 0x0F];
  }
}

std::string toHexString(const void* bytes, int n) {
  if (!bytes || n <= 0) return std::string();
  // Sized in full beforehand, because bytesToHex writes straight into the buffer and cannot grow
  // it.
  std::string result(2 * static_cast<size_t>(n), '0');
  bytesToHex(result.data(), bytes, n);
  return result;
}

void hexToBytes(void* out, const char* hex, int n) {
  if (!out || !hex) return;
  auto* bytes = static_cast<uint8_t*>(out);
  for (int i = 0; i < n; ++i) {
    // Each digit is checked before the next is read, so decoding never passes the terminator.
    // "4AF" with n = 2 gives 0x4A, then 0xF0 from the lone 'F'.
    if (hex[2 * i] == '\0') return;
    bytes[i] = static_cast<uint8_t>(hexDigitValue(hex[2 * i]) << 4);
    if (hex[2 * i + 1] == '\0') return;
    bytes[i] = static_cast<uint8_t>(bytes[i] + hexDigitValue(hex[2 * i + 1]));
  }
}

// The caller must supply 2n readable characters; a NUL among them decodes as 0 and does not stop
// the loop. The output comes last here, unlike in hexToBytes.
void decodeHexPairs(const char* hex, int n, void* out) {
  if (!out || !hex) return;
  auto* bytes = static_cast<uint8_t*>(out);
  for (int i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(hexDigitValue(hex[2 * i]) << 4 | hexDigitValue(hex[2 * i + 1]));
}

int64_t parseHexStrict(const char* text) {
  if (!text) return -1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  // strtoul leaves end at the first character it did not use. "1F" is used up and gives 31; "1Fz"
  // stops at 'z', and "xyz" stops at its start, so both give -1.
  if (*end != '\0') return -1;
  return static_cast<int64_t>(value);
}

std::vector<std::string> splitString(const std::string& text, char separator) { return splitImpl(text, separator); }
std::vector<std::wstring> splitWide(const std::wstring& text, wchar_t separator) { return splitImpl(text, separator); }

std::string joinWithComma(const std::vector<std::string>& items) { return joinImpl(items, std::string(", ")); }
std::wstring joinWithCommaWide(const std::vector<std::wstring>& items) { return joinImpl(items, std::wstring(L", ")); }

std::string& trimRightInPlace(std::string& text) { return trimRightImpl(text); }
std::string& trimLeftInPlace(std::string& text) { return trimLeftImpl(text); }
// The left trim returns the same text it was given, so both passes edit the caller's object. A
// text of white space only is already empty when the right trim runs.
std::string& trimInPlace(std::string& text) { return trimRightImpl(trimLeftImpl(text)); }
std::wstring& trimRightInPlaceWide(std::wstring& text) { return trimRightImpl(text); }
std::wstring& trimLeftInPlaceWide(std::wstring& text) { return trimLeftImpl(text); }
std::wstring& trimInPlaceWide(std::wstring& text) { return trimRightImpl(trimLeftImpl(text)); }

std::string trimRightCopy(const char* text) {
  // Constructing a string from a null pointer is undefined, so null is treated as an empty text.
  std::string result(text ? text : "");
  return trimRightInPlace(result);
}
std::string trimLeftCopy(const char* text) {
  std::string result(text ? text : "");
  return trimLeftInPlace(result);
}
std::string trimCopy(const char* text) {
  std::string result(text ? text : "");
  return trimInPlace(result);
}
std::wstring trimRightCopyWide(const wchar_t* text) {
  std::wstring result(text ? text : L"");
  return trimRightInPlaceWide(result);
}
std::wstring trimLeftCopyWide(const wchar_t* text) {
  std::wstring result(text ? text : L"");
  return trimLeftInPlaceWide(result);
}
std::wstring trimCopyWide(const wchar_t* text) {
  std::wstring result(text ? text : L"");
  return trimInPlaceWide(result);
}

std::wstring extractGuidWide(const std::wstring& text) {
  // 32 hex digits and 4 hyphens, without braces. Only the length is applied; the characters are
  // not checked to form a GUID.
  constexpr size_t kGuidTextLength = 36;
  const size_t brace = text.find(L'{');
  if (brace == std::wstring::npos) return text.substr(0, kGuidTextLength);
  // Valid even when '{' is the last character: the start then equals the size and the result is
  // empty.
  return text.substr(brace + 1, kGuidTextLength);
}

std::string groupThousands(int64_t value) {
  // Ample for the 20 characters and terminator of the lowest 64-bit value. Working on text also
  // avoids negating that value, which would overflow.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%" PRId64, value);
  // The sign stays in front of the groups rather than counting as a digit ("-1,234").
  const char* p = digits;
  std::string result;
  if (*p == '-') {
    result += '-';
    ++p;
  }
  const size_t d = std::strlen(p);
  for (size_t k = 0; k < d; ++k) {
    result += p[k];
    // A comma follows each position where the number of digits left is a multiple of three, except
    // at the end. With d = 7 the remainder is 1, so commas follow digits 1 and 4; with d = 6 only
    // digit 3 gets one.
    if (k + 1 != d && (k + 1) % 3 == d % 3) result += ',';
  }
  return result;
}

std::wstring stripNumericExtensionWide(const std::wstring& text) {
  if (text.size() > 1023) return text;
  const size_t dot = text.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return text;
  // A trailing dot leaves nothing to check, so "name." becomes "name". Only the last extension is
  // considered: "lib.so.1.2" becomes "lib.so.1", and "v1.2a" stays whole.
  for (size_t i = dot + 1; i < text.size(); ++i)
    if (text[i] < L'0' || text[i] > L'9') return text;
  return text.substr(0, dot);
}

// Capacity is counted, not length, since that is what was allocated; the extra one is the
// terminator. A capacity of 15 or less is taken as inline and costs 0, while 31 costs 32.
size_t heldBytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

// The wide limit is lower because each element is larger: with four-byte elements, a capacity of 7
// costs 8 * 4 = 32 bytes.
size_t heldBytes(const std::wstring& text) { return text.capacity() > 3 ? (text.capacity() + 1) * sizeof(wchar_t) : 0; }
