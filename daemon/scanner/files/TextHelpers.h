#pragma once

#include <string>
#include <vector>

// Text splitting and logging shared by the signature loaders and the engines. (Replacing every
// occurrence of a text is the foundation's replaceAll.)

// Splits a NUL-terminated text in place: each separator that starts a new field becomes a NUL
// and fields[i] points at field i. Empty fields count; once maximum fields exist the last one
// keeps the rest of the text, separators included. Returns the field count: 0 for
// maximum <= 0, 1 for maximum 1 or an empty text.
int splitInPlace(char* text, char separator, char** fields, int maximum);

// Splits into copies: every separator closes a piece (possibly empty); the piece after the last
// separator is kept only when it is not empty. "" gives no piece, "a,,b" gives a, "", b,
// "a,b," gives a, b, and "," gives one empty piece.
std::vector<std::string> splitAtChar(const std::string& text, char separator);
std::vector<std::wstring> splitAtWideChar(const std::wstring& text, wchar_t separator);

// Formats at most 4090 characters and writes them to the trace output as they are (a '%' in
// the result is not interpreted again).
void scannerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats like scannerLog and appends the text to "/scannerLog.<seconds>.txt", opened on first
// use (mode 0644, appending); when it can't be opened nothing is written and the next call
// tries again.
void scannerFileLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The platform's name, "LINUX".
void platformName(std::wstring& name);
