#pragma once

#include <cstdint>
#include <string>

// One compiled signature as the record file keeps it.
struct SignatureRecord {
  std::string location;  // as compiled (upper case); read back up to its first NUL byte
  int32_t signatureId = 0;
  int32_t rollingId = 0;  // 0: no rolling-window condition
};
