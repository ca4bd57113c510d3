#pragma once

#include <cstdint>
#include <string>

// One row of table `scanLog`: a log line of a scan.
struct ScanLogEntry {
  int32_t id = 0;  // ignored on insert
  int32_t scanId = 0;
  int64_t dateTime = 0;
  int32_t severity = 0;
  int32_t msgId = 0;
  std::wstring msgData;
};
