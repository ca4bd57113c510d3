#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Md5Digest.h"

// Bytes of the hash-record entries that tests write into bundles.

// The 16 raw bytes of the MD5 digest of bytes.
inline std::string md5Of(const std::string& bytes) {
  uint8_t digest[16];
  md5Digest(digest, bytes.data(), static_cast<int32_t>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// A 32-bit value as four little-endian bytes.
inline std::string le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Bytes from hex digits, two per byte (a lone last digit is dropped).
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}
