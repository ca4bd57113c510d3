#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

// File-system calls on wide paths (32-bit elements carrying UTF-16 units), for code that keeps
// every path wide: the path is narrowed with narrowPath and handed to the C library.

// Elements below 0x80 give one byte, below 0x800 two, up to 0xFFFF three (surrogate units are
// encoded one by one); an element above 0xFFFF is dropped. Elements are read as unsigned.
std::string narrowPath(const std::wstring& path);

// fopen of the narrowed path and mode ("rb", "wb", "ab"); null on failure.
FILE* openFileW(const std::wstring& path, const std::wstring& mode);
// open of the narrowed path; -1 on failure.
int openDescriptorW(const std::wstring& path, int flags, mode_t permissions);
// unlink: 0 on success, non-zero on failure.
int removeFileW(const std::wstring& path);
// rename: 0 on success, non-zero on failure.
int renameFileW(const std::wstring& source, const std::wstring& target);
// strcasecmp of the two narrowed texts.
int compareNoCaseW(const std::wstring& a, const std::wstring& b);

void sleepMilliseconds(int milliseconds);
int64_t secondsNow();

// Wide to narrow by keeping each element's low 8 bits, independent of any locale. Stores at
// most limit bytes; stops at a zero element (no byte for it), or after storing a zero byte for
// an element whose low 8 bits are zero, or at the limit. A zero byte follows the converted
// bytes only when the source ended before the limit. Returns the bytes stored, a final zero
// byte not counted; with limit 0 the destination may be null and nothing is stored.
//
// This deliberately does not take the C library's name: an exported definition under that name
// would replace the locale-aware conversion for every library linked into the program.
size_t vexoWcstombs(char* destination, const wchar_t* source, size_t limit);
