#pragma once

#include <time.h>

#include <cstdint>

// CPU time of the calling thread in milliseconds: bounds on hostile inputs are checked against
// the work done, so a busy build machine does not make them fail.
inline double threadCpuMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
