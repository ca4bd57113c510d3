#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/CalendarDate.h"

// Conversions between narrow texts (bytes; UTF-8 where they carry characters) and wide texts
// (32-bit elements carrying UTF-16 code units, a character outside the basic plane taking a
// surrogate pair), plus the other encodings met at the daemon's edges. No state; results are
// freshly allocated; nothing throws.

// ---- UTF-8. ----
// Elements <= 0x7F (negative ones too) give v & 0x7F; a surrogate pair gives four bytes; a lone
// surrogate or any other element from 0x800 on gives three bytes of its low 16 bits. The result
// ends before the first zero byte produced.
std::string toUtf8(const std::wstring& text);
// One element as 1-3 bytes into out (room for three); never forms a pair. Returns the count.
int encodeUtf8Char(wchar_t value, char* out);
// Empty when the input is empty or not valid UTF-8 (surrogate values and values above
// 0x10FFFF are invalid; overlong forms are accepted). Values above 0xFFFF become a pair.
std::wstring fromUtf8(const std::string& text);

// ---- File names. ----
// A file name is bytes, UTF-8 by custom but not by rule. pathToWide decodes valid UTF-8 as
// fromUtf8 does and turns every byte that is not part of a valid sequence into the lone low
// surrogate 0xDC00 + byte, which no valid text holds; pathFromWide turns those back into their
// bytes and encodes the rest as toUtf8 does. pathFromWide(pathToWide(b)) == b for every b.
std::wstring pathToWide(const std::string& bytes);
std::string pathFromWide(const std::wstring& text);

// ---- UTF-16 (machine byte order, little-endian). ----
// One element per 16-bit unit (0-0xFFFF). count -1 means up to the first zero unit; with a
// count, zero units inside the range are copied. Null gives the empty text.
std::wstring utf16ToWide(const void* units, int32_t count = -1);
// The low 16 bits of each element as one unit, then a zero unit; 2n + 2 bytes in all.
std::string wideToUtf16(const std::wstring& text);
// Bytes before the first zero unit; 0 for null.
int utf16ByteLength(const void* buffer);
// iconv "UTF-16LE" -> "UTF-8" of a zero-terminated buffer into at most
// min(capacity, input bytes / 2) bytes; no terminator is written.
void utf16leToUtf8Buffer(const void* input, char* output, int32_t capacity);
// iconv "UTF-8" -> "UTF-16LE" of a zero-terminated text into at most
// min(capacity, 2 * input bytes) bytes; no terminator is written.
void utf8ToUtf16leBuffer(const char* input, void* output, int32_t capacity);

// ---- Byte-wise. ----
// Each byte becomes one element, read as signed 8-bit (0xE9 gives -23). No decoding.
std::wstring narrowToWide(const std::string& text);
// Each element's low 8 bits. Undoes narrowToWide.
std::string wideToNarrow(const std::wstring& text);

// ---- Base64 (standard alphabet, '=' padding, no line breaks). ----
std::string base64Encode(const void* data, uint32_t length);

// ---- Formatting, escaping, calendar and path helpers. ----
// Upper-case hex digits without leading zeros; "0" for zero or a negative value.
std::string intToHexString(int32_t value);
// Two lower-case hex digits into out[0], out[1], high nibble first.
void byteToHexDigitsLower(uint8_t byte, char* out);
// "<number in decimal>:<count bytes in upper-case hex>".
std::string formatNumberWithHex(const void* bytes, int count, uint64_t number);
// '%' as "%%", ';' as "%3B", bytes <= 0x20, 0x7F and >= 0x80 as "%XX"; the rest unchanged.
// The result replaces the contents of out.
void percentEscape(const void* bytes, size_t count, std::string& out);
// percentEscape of toUtf8 of the text from start on (nothing when start is past the end).
void percentEscapeWide(const std::wstring& text, size_t start, std::string& out);
// Letters, digits and ! ' ( ) * - . _ ~ unchanged, space as '+', other bytes as "%xx".
std::string urlFormEncode(const std::string& text);
// "strIP" of the IPv4 entries, then of the others, joined with ", "; "::1", "127.0.0.1" and
// empty addresses are skipped.
std::string joinAddressesByFamily(const nlohmann::json& addresses);
// The same selection and order, joining the entries' "subnet" texts.
std::string joinSubnetsByFamily(const nlohmann::json& addresses);
// Calendar conversions; the result is written to *out and its day returned (0 when out is null).
int gregorianToSolarHijri(CalendarDate* out, const CalendarDate& gregorian);
int solarHijriToGregorian(CalendarDate* out, const CalendarDate& solarHijri);
// Target of /proc/<pid>/exe decoded as UTF-8; empty when the link cannot be read.
std::wstring getProcessExePathWide(int pid);
// Target of /proc/self/fd/<fd> decoded as UTF-8, zero-terminated into buffer (at least 4096
// wide characters); false when the link cannot be read.
bool getFdPathWide(int fd, wchar_t* buffer);
