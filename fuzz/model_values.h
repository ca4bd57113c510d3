#pragma once

// Model parameters from fuzz bytes: each byte becomes one double (small integers mostly, so counts
// that fit a layout are easy to reach, plus NaN, infinities, huge values and raw doubles).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

inline std::vector<double> decode(const uint8_t* data, size_t size) {
  std::vector<double> values;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b < 0xF0) {
      values.push_back(static_cast<double>(b) - 16.0);
    } else if (b == 0xF0) {
      values.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (b == 0xF1) {
      values.push_back(std::numeric_limits<double>::infinity());
    } else if (b == 0xF2) {
      values.push_back(-std::numeric_limits<double>::infinity());
    } else if (b == 0xF3) {
      values.push_back(0.1);
    } else if (b == 0xF4) {
      values.push_back(1e300);
    } else if (b == 0xF5 && i + 8 < size) {
      double raw;
      std::memcpy(&raw, data + i + 1, 8);
      values.push_back(raw);
      i += 8;
    } else {
      values.push_back(0.5 * (b - 0xF6));
    }
  }
  return values;
}

inline std::vector<double> rowFrom(const std::vector<double>& values, size_t width) {
  std::vector<double> row(width);
  for (size_t i = 0; i < width; ++i) row[i] = values.empty() ? 0.0 : values[i % values.size()] * 0.37;
  return row;
}
