#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace VlPerformance {

struct TimerStats {
  uint64_t max = 0;
  uint64_t min = 0;
  uint64_t total = 0;
  double runningAverage = 0;
  uint64_t samples = 0;
};

// Handle of one marked scope: releasing it (end of scope) records one timer sample for its
// name, exactly once. An empty handle (profiler off) owns nothing and records nothing.
class ScopeTimer {
 public:
  ScopeTimer() = default;
  explicit ScopeTimer(const char* name);
  ScopeTimer(ScopeTimer&& other) noexcept;
  ScopeTimer& operator=(ScopeTimer&& other) noexcept;
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;
  ~ScopeTimer();

  bool empty() const { return !name_; }

 private:
  void release();
  std::unique_ptr<char[]> name_;
};

// Process-wide profiler of named hit counters and scope timers. It starts switched off and
// nothing in the daemon switches it on; while off, every call returns after one comparison and
// no file is touched.
class VlPerfMon {
 public:
  static VlPerfMon& GetInstance();

  ScopeTimer StartScopeTimer(const char* name);
  // Adds count to the counter and appends a record to "/quorvex_guard.log".
  void AddHitCount(const char* name, int32_t count);
  // The report text, or "" while switched off.
  std::string Report();
  void Disable();

  // Records one timer sample for name in the process-wide profiler (a ScopeTimer's release).
  static void recordTimerSample(const char* name);

  VlPerfMon(const VlPerfMon&) = delete;
  VlPerfMon& operator=(const VlPerfMon&) = delete;

 private:
  // Switches the profiler on for the tests, which the daemon never does.
  friend class VlPerfMonTestPeer;

  // The file AddHitCount appends to.
  static constexpr char kDefaultLogPath[] = "/quorvex_guard.log";

  VlPerfMon();
  ~VlPerfMon();

  std::map<std::string, int64_t> hitCounters_;
  std::map<std::string, TimerStats> timers_;
  pthread_mutex_t timerMutex_;
  int64_t startTime_ = 0;
  pthread_mutex_t hitCounterMutex_;
  std::atomic<int32_t> enabled_{0};
  std::string logPath_;
};

// Writes the monotonic clock in milliseconds to *out; nothing when out is null.
void monotonicMillis(uint64_t* out);

}  // namespace VlPerformance
