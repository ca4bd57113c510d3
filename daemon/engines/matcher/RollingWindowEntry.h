#pragma once

#include <cstdint>

// One registered window: its weak checksum, its MD5 digest and the rolling id handed out.
struct RollingWindowEntry {
  uint32_t key;
  uint8_t digest[16];
  int32_t id;
};
