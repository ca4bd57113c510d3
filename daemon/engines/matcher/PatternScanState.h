#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PatternMatcher;

// A hit found ahead of the position at which the automaton order reports it; held until the
// scan has passed that position.
struct PatternPendingHit {
  uint64_t reportAt;      // region offset of the last byte of the pattern's anchor
  uint64_t start;         // region offset of the pattern's first byte
  uint32_t entry;         // table order among patterns of one anchor
  uint16_t shorterFirst;  // 65535 - anchor length: longer anchors are reported first
  bool operator>(const PatternPendingHit& o) const {
    if (reportAt != o.reportAt) return reportAt > o.reportAt;
    if (shorterFirst != o.shorterFirst) return shorterFirst > o.shorterFirst;
    return entry > o.entry;
  }
};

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
  std::vector<PatternPendingHit> pending;
};
