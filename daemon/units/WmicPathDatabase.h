#pragma once

#include "units/PathListUnit.h"

// The WMI-command unit ("_wmic"): an unnamed matcher and the WMI command path list, kept in
// "_paths.dat".
class WmicPathDatabase : public PathListUnit {
 public:
  WmicPathDatabase();

  // Matches the whole buffer: this scan takes no stop flag.
  std::vector<BufferHit> scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                    const MalwareFlagTable& flags, int32_t suppress) const {
    static const std::atomic<int32_t> never{0};
    return PathListUnit::scanBuffer(buffer, length, names, flags, suppress, never);
  }
};
