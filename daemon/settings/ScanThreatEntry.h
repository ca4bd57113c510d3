#pragma once

#include <cstdint>
#include <string>

// One row of table `scanThreat`: a threat that a scan found. A result of 0 means the threat is
// still to be settled.
struct ScanThreatEntry {
  int32_t id = 0;  // ignored on insert
  int32_t scanId = 0;
  std::wstring path;
  std::wstring malwareName;
  int32_t action = 0;
  int32_t result = 0;
  int64_t foundDate = 0;
};
