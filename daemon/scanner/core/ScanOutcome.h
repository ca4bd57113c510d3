#pragma once

#include <cstdint>

// Scan results: the common currency of scans, their progress and the final action.
constexpr int32_t kResultClean = 0;
constexpr int32_t kResultNotScanned = 1;
constexpr int32_t kResultInfected = 2;
constexpr int32_t kResultScannerFailed = 100;

// Everything but clean, not scanned, the scanner's own codes 3 to 5 and a scanner failure.
inline bool isDetectionResult(int32_t result) {
  switch (result) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
    case kResultScannerFailed:
      return false;
    default:
      return true;
  }
}
