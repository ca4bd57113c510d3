#pragma once

#include <cstddef>
#include <cstdint>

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
  }

  const PatternMatcher* matcher;
  const uint8_t* regionStart = nullptr;
  const uint8_t* cursor = nullptr;
  const uint8_t* regionEnd = nullptr;
  uint32_t node = 0;  // automaton node index; 0 is the root
};
