#pragma once

#include <cstdint>
#include <string_view>

#include "scanner/core/DetectionRecord.h"

// One hit of a buffer scan (registry paths, WMI commands, e-mail black lists). Handed over as a
// plain list; no collection step applies to it.
struct BufferHit {
  int32_t tag = 0;
  wchar_t name[kDetectionNameCapacity] = {};
  uint32_t flags = 0;  // the malware flag word of the name

  void setName(std::wstring_view text);
};
