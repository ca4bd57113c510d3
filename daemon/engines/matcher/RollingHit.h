#pragma once

#include <cstdint>

// A registered window found in the scanned data.
struct RollingHit {
  int32_t rollingId;
  int32_t offset;  // of the window's first byte, from the start of the scanned buffer
};
