#pragma once

#include "units/PathListUnit.h"

// The registry-path unit ("_registry"): matcher "Reg" and the registry path list, kept in
// "_path.dat".
class RegistryPathDatabase : public PathListUnit {
 public:
  RegistryPathDatabase();

  // Matches the buffer until the caller's stop flag is raised.
  std::vector<BufferHit> scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                    const MalwareFlagTable& flags, int32_t suppress,
                                    const std::atomic<int32_t>& stop) const {
    return PathListUnit::scanBuffer(buffer, length, names, flags, suppress, stop);
  }
};
