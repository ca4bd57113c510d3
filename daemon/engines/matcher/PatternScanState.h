#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/matcher/PatternPendingRing.h"

class PatternMatcher;

// The cursor of one scan over one region, so that any number of scans can share one built
// matcher. A paused scan resumes from here; setting a new region starts again at the root.
struct PatternScanState {
  explicit PatternScanState(const PatternMatcher& m) : matcher(&m) {}

  void setRegion(const uint8_t* data, size_t length) {
    regionStart = data;
    cursor = data;
    regionEnd = data + length;
    node = 0;
    scanned = 0;
    pending.clear();
  }

  const PatternMatcher* matcher;
  const uint8_t* regionStart = nullptr;
  const uint8_t* cursor = nullptr;
  const uint8_t* regionEnd = nullptr;
  uint32_t node = 0;  // automaton node index; 0 is the root
  // Positions already searched and hits waiting for their turn (see PatternPendingHit); the
  // cursor above is where the reported order has reached.
  size_t scanned = 0;
  PatternPendingRing pending;
};
