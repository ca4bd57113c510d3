// Reaches into the process-wide profiler, which the daemon never switches on, so the tests can
// switch it on, send its log elsewhere and start it over.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/MutexLocker.h"
#include "foundation/VlPerfMon.h"

namespace VlPerformance {

class VlPerfMonTestPeer {
 public:
  // Switches the profiler on and sets the origin of the report's run time.
  static void enable(VlPerfMon& profiler, int64_t startTime) {
    profiler.startTime_ = startTime;
    profiler.enabled_.store(1, std::memory_order_relaxed);
  }

  // Replaces the log file path ("" restores the daemon's own).
  static void setLogPath(VlPerfMon& profiler, const std::string& path) {
    MutexLocker lock(&profiler.hitCounterMutex_);
    profiler.logPath_ = path.empty() ? std::string(VlPerfMon::kDefaultLogPath) : path;
  }

  // Forgets every counter and timer.
  static void clear(VlPerfMon& profiler) {
    {
      MutexLocker lock(&profiler.hitCounterMutex_);
      profiler.hitCounters_.clear();
    }
    MutexLocker lock(&profiler.timerMutex_);
    profiler.timers_.clear();
  }
};

}  // namespace VlPerformance
