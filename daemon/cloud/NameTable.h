#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Every enumeration of the event model goes out as a name, so the receiving side never sees a
// number it would have to interpret. A value is looked up as unsigned, so a negative one lands
// far past the table; a value past the table, or on a gap (nullptr), gives the empty text.
template <size_t N>
std::string nameFromTable(const char* const (&names)[N], int64_t value) {
  const uint32_t index = static_cast<uint32_t>(value);
  if (index >= N || names[index] == nullptr) return std::string();
  return names[index];
}
