#pragma once

#include <cstdint>
#include <string>

// One row of table `scanHistory`. Times are stored as their low 32 bits and read back
// sign-extended.
struct ScanHistoryEntry {
  // The two states the store itself writes, and the one it closes from.
  static constexpr int32_t kStateClosedInState = 512;
  static constexpr int32_t kStateClosed = 1024;
  static constexpr int32_t kStateClosable = 8192;

  int32_t id = 0;
  int32_t type = 0;
  std::string settings;  // UTF-8
  int64_t startDate = 0;
  int64_t endDate = 0;
  std::wstring userName;
  std::string userSID;
  int32_t state = 0;  // a set of bits
  std::string statistics;
};
