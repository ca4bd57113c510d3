/*
 * Turns wide paths into narrow ones and passes them to the C library, next to small helpers for
 * time and for a plain low-byte conversion. The two conversions differ: the path calls and
 * compareNoCaseW go through narrowPath, which spreads an element over up to three bytes, while
 * vexoWcstombs keeps one byte per element. A name converted by one may not equal the same name
 * converted by the other.
 */
#include "scanner/files/WidePathFiles.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

std::string narrowPath(const std::wstring& path) {
  std::string out;
  out.reserve(path.size());
  for (wchar_t element : path) {
    const uint32_t c = static_cast<uint32_t>(element);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the upper bits and the next byte the lower six: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

FILE* openFileW(const std::wstring& path, const std::wstring& mode) {
  return std::fopen(narrowPath(path).c_str(), narrowPath(mode).c_str());
}

int openDescriptorW(const std::wstring& path, int flags, mode_t permissions) {
  return ::open(narrowPath(path).c_str(), flags, permissions);
}

int removeFileW(const std::wstring& path) { return ::unlink(narrowPath(path).c_str()); }

int renameFileW(const std::wstring& source, const std::wstring& target) {
  return std::rename(narrowPath(source).c_str(), narrowPath(target).c_str());
}

int compareNoCaseW(const std::wstring& a, const std::wstring& b) {
  return ::strcasecmp(narrowPath(a).c_str(), narrowPath(b).c_str());
}

void sleepMilliseconds(int milliseconds) { ::usleep(static_cast<useconds_t>(milliseconds) * 1000); }

int64_t secondsNow() { return static_cast<int64_t>(std::time(nullptr)); }

size_t vexoWcstombs(char* destination, const wchar_t* source, size_t limit) {
  if (limit == 0 || !destination || !source) return 0;
  size_t stored = 0;
  for (const wchar_t* p = source; stored < limit; ++p) {
    if (*p == 0) {
      destination[stored] = '\0';
      return stored;
    }
    const char byte = static_cast<char>(static_cast<uint32_t>(*p) & 0xFF);
    destination[stored] = byte;
    // An element such as 0x0100 has a zero low byte and ends the text here, stored but not
    // counted.
    if (byte == '\0') return stored;
    ++stored;
  }
  // Reached when the limit is used up: "abc" with limit 3 returns 3 and has no final zero byte.
  return stored;
}
