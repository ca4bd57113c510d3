#pragma once

#include <cstdint>
#include <string>

// One row of table `schedule_scan`. The meaning of the numbers and texts is the scheduler's;
// the table keeps them unchanged.
struct ScheduledScanEntry {
  int32_t id = -1;  // -1: not stored yet
  std::wstring name;
  int32_t scan_type = 0;
  int32_t add_Date = 0;
  int32_t startTime = 0;
  int32_t everyTime = 0;
  std::wstring scanParameter;
  int32_t scheduleType = 0;  // kinds 4 and below can be due
  int32_t pauseSchedule = 0;
  std::string scheduleData;  // stored byte for byte
  int32_t nextRun = 0;       // seconds since 1970 (UTC)
  int32_t lastRun = 0;
};
