#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Small text helpers over narrow texts (bytes, no assumed encoding) and wide texts (32-bit
// elements carrying UTF-16 code units). None of them validates or converts an encoding and
// none keeps state. Functions taking raw pointers do nothing (or return empty) on null.

// ---- Single characters: only 'A'-'Z' / 'a'-'z' change. ----
char asciiToLower(char c);
wchar_t asciiToLowerWide(wchar_t c);
char asciiToUpper(char c);
wchar_t asciiToUpperWide(wchar_t c);

// ---- Whole texts, through the current locale's tolower/toupper/towlower/towupper. ----
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);
std::wstring toLowerWide(const std::wstring& text);
std::wstring toUpperWide(const std::wstring& text);
std::string& toLowerInPlace(std::string& text);
std::string toLowerCopy(const char* text);
std::wstring& toUpperInPlaceWide(std::wstring& text);
std::wstring toUpperCopyWide(const wchar_t* text);

// ---- Prefix and suffix tests; ignoreCase maps both sides through the ASCII mapping. ----
bool startsWith(const std::string& text, const std::string& prefix, bool ignoreCase = false);
bool startsWithWide(const std::wstring& text, const std::wstring& prefix, bool ignoreCase = false);
bool endsWith(const std::string& text, const std::string& suffix, bool ignoreCase = false);
bool endsWithWide(const std::wstring& text, const std::wstring& suffix, bool ignoreCase = false);

// ---- Replacing: every non-overlapping occurrence, never searching inside a replacement. ----
std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement);
std::wstring replaceAllWide(const std::wstring& text, const std::wstring& search, const std::wstring& replacement);

// ---- Hexadecimal. ----
// Writes 2n upper-case digits into out (no terminator); nothing when a pointer is null or n <= 0.
void bytesToHex(char* out, const void* bytes, int n);
// Exactly 2n upper-case digits.
std::string toHexString(const void* bytes, int n);
// Decodes at most n bytes, stopping at a NUL digit; non-hex digits count as 0. A byte whose
// low digit is NUL keeps its high nibble only; bytes after the stop are left untouched.
void hexToBytes(void* out, const char* hex, int n);
// Decodes exactly n bytes from the first 2n characters, without looking for a NUL.
void decodeHexPairs(const char* hex, int n, void* out);
// Base-16 value by strtoul (white space, sign, 0x accepted; "" gives 0); -1 when anything
// follows the number.
int64_t parseHexStrict(const char* text);

// ---- Splitting and joining. ----
// Empty fields are kept: "a,,b" gives "a", "", "b"; "" gives one empty text.
std::vector<std::string> splitString(const std::string& text, char separator);
std::vector<std::wstring> splitWide(const std::wstring& text, wchar_t separator);
// ", " between elements, added only when the text built so far is not empty.
std::string joinWithComma(const std::vector<std::string>& items);
std::wstring joinWithCommaWide(const std::vector<std::wstring>& items);

// ---- Trimming: white space of the current locale and NUL characters. ----
std::string& trimRightInPlace(std::string& text);
std::string& trimLeftInPlace(std::string& text);
std::string& trimInPlace(std::string& text);
std::wstring& trimRightInPlaceWide(std::wstring& text);
std::wstring& trimLeftInPlaceWide(std::wstring& text);
std::wstring& trimInPlaceWide(std::wstring& text);
std::string trimRightCopy(const char* text);
std::string trimLeftCopy(const char* text);
std::string trimCopy(const char* text);
std::wstring trimRightCopyWide(const wchar_t* text);
std::wstring trimLeftCopyWide(const wchar_t* text);
std::wstring trimCopyWide(const wchar_t* text);

// ---- Other helpers. ----
// The 36 characters after the first '{' (or the first 36 when there is none); fewer when the
// text ends sooner.
std::wstring extractGuidWide(const std::wstring& text);
// Decimal text with ',' between groups of three digits: 1234567 gives "1,234,567".
std::string groupThousands(int64_t value);
// Cuts a trailing ".<digits>" (or a trailing '.'), unless the dot is the first character or
// the text is longer than 1023 characters.
std::wstring stripNumericExtensionWide(const std::wstring& text);
// Runs the command through the shell ("/bin/sh -c") and returns its output, one entry per read
// of at most 1023 bytes, each cut at its first CR or LF. Only for fixed command lines of our own.
// The command's wait status, or -1 when it could not be started, goes to `status` when given. The
// shell keeps the caller's standard input and error and gets no other descriptor of the caller's
// (kept in CommandRunner.cpp, with the other ways of starting a program).
std::vector<std::string> runCommandLines(const std::string& command, int* status = nullptr);

// ---- Memory. ----
// The heap bytes a text holds beyond its own object (none while it fits the inline buffer): what
// the bounded queues charge for it.
size_t heldBytes(const std::string& text);
size_t heldBytes(const std::wstring& text);
