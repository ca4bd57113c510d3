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

// Unoptimised and sanitised builds run the same work several times slower; a bound of this
// kind guards against work that grows out of all proportion, so it scales with them.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
inline constexpr double kBuildSlowdown = 10.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr double kBuildSlowdown = 10.0;
#else
inline constexpr double kBuildSlowdown = 1.0;
#endif
#else
inline constexpr double kBuildSlowdown = 1.0;
#endif
