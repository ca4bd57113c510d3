/*
 * Decodes names packed into doubles into fixed text buffers, peeling off one byte at a time by
 * division.
 */
#include "heuristics/ModelName.h"

#include <cmath>
#include <cstdint>

std::vector<ModelName> unpackNames(const double* values, std::size_t count) {
  std::vector<ModelName> names(count);
  for (std::size_t n = 0; n < count; ++n) {
    ModelName& name = names[n];
    name.fill(0);
    std::size_t at = 0;
    bool ended = false;
    for (std::size_t d = 0; d < 10 && !ended; ++d) {
      double b = values[n * 10 + d];
      for (int k = 0; k < 6; ++k) {
        // The powers run from 2^40 down to 2^0, so text starts at the high end: 0x414200000000
        // gives 'A', 'B', then a zero byte that ends the name.
        const double power = std::ldexp(1.0, 8 * (5 - k));
        const double c = std::trunc(b / power);
        // Only the low byte matters; a value no integer type holds gives 0 rather than an
        // undefined conversion.
        const std::uint8_t byte = std::isfinite(c) && std::fabs(c) < 9.2e18
                                      ? static_cast<std::uint8_t>(static_cast<std::int64_t>(c) & 0xFF)
                                      : 0;
        b -= c * power;
        if (byte == 0) {
          ended = true;
          break;
        }
        name[at++] = static_cast<char>(byte);
      }
    }
    // Ten full doubles fill all 60 bytes, so the last character gives way to the terminator.
    name[59] = 0;
  }
  return names;
}
