#pragma once

#include <cstdint>

// A date of either calendar (Gregorian or Solar Hijri); which one is told by the function.
struct CalendarDate {
  int32_t year = 0;
  int32_t month = 0;  // 1-12
  int32_t day = 0;    // 1-31
};
