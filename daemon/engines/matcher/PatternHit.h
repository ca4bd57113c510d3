#pragma once

#include <cstdint>

// One occurrence reported by a PatternMatcher scan.
struct PatternHit {
  int32_t patternId;  // bit 31 cleared
  int32_t offset;     // of the pattern's first byte, from the start of the region
  uint16_t length;
};

// The fixed array a scan fills. The scan pauses once more than kPauseAbove hits wait, so the
// array only overflows when one scan position alone yields more than a thousand hits.
struct PatternHitArray {
  static constexpr int32_t kCapacity = 10000;
  static constexpr int32_t kPauseAbove = 9000;

  int32_t count = 0;
  PatternHit hits[kCapacity];
};
