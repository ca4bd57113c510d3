// Little-endian words, the copy piece and the file size that the bundle reader and writer share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bundlebytes {

// Reads and writes 32-bit words one byte at a time, lowest first, so 0x01020304 is stored as 04 03
// 02 01 on any host, and measures an open file.
inline constexpr size_t kCopyPiece = 65536;

inline uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void putLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  putLe32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

// Seeks to the end and back, so on success the caller's place in the file is kept; -1 when a tell
// or a seek fails.
inline int64_t fileSizeOf(FILE* file) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0) return -1;
  return end;
}

}  // namespace bundlebytes
