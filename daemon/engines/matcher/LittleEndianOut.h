// Little-endian integers appended to a byte buffer, as the matcher's stored files lay them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace little_endian_out {

inline void putLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A run of values at once: one resize instead of a push per byte, for the large tables.
inline void putLE32Run(std::vector<uint8_t>& out, const int32_t* values, size_t count) {
  const size_t at = out.size();
  out.resize(at + 4 * count);
  uint8_t* bytes = out.data() + at;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = static_cast<uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

inline void putLE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace little_endian_out
