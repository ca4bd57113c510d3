#pragma once

// The mechanics every inventory monitor shares: the scan throttle, the comparison of a new
// list with the current one, the first-start key and the monitor's own thread. A monitor reads
// its source and builds records; these pieces do the rest, so each monitor stays an ordinary
// object that tests build and drive without a thread or a global instance.

#include "cloud/EventHeader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class SettingsDatabase;

// Minimum time between two scans of one list. It runs on the monotonic clock: a wall clock
// set back would otherwise hold every scan off until it caught up again.
class ScanThrottle {
 public:
  explicit ScanThrottle(std::chrono::milliseconds minimumInterval) : minimumInterval_(minimumInterval) {}

  // True when no scan has completed yet or the interval has passed since the last one.
  bool due() const;
  void markScanned();
  // True once a scan has completed.
  bool scannedOnce() const { return lastScan_.load() >= 0; }
  // Time left until due(); zero when it is due.
  std::chrono::milliseconds untilDue() const;
  void setMinimumInterval(std::chrono::milliseconds interval) { minimumInterval_ = interval; }

 private:
  std::chrono::milliseconds minimumInterval_;
  // Steady-clock ticks of the last completed scan; -1 before the first.
  std::atomic<int64_t> lastScan_{-1};
};

// Compares a new list with the current one by key alone. Each new entry takes the first
// current entry with its key out of `current` (no event: changed fields count as the same
// object); one without a match is new. What stays in `current` afterwards is gone, reported in
// list order. The callbacks also see what is left of `current` at that moment, for monitors
// that look a related entry up there. `current` ends as the leftover list.
template <class Record, class SameKey, class OnNew, class OnGone>
void diffByKey(std::vector<Record>& current, const std::vector<Record>& fresh, SameKey sameKey, OnNew onNew,
               OnGone onGone) {
  // Matched entries are only marked while the lists are walked and are taken out together
  // before a callback looks at `current`: erasing each at once moved the rest of the list
  // every time, which made a steady scan of thousands of processes quadratic.
  std::vector<char> taken(current.size(), 0);
  size_t firstFree = 0;  // every entry before it is taken
  size_t marked = 0;     // taken entries not yet removed
  auto compact = [&] {
    if (marked == 0) return;
    size_t kept = 0;
    for (size_t index = 0; index < current.size(); ++index) {
      if (taken[index]) continue;
      if (kept != index) current[kept] = std::move(current[index]);
      ++kept;
    }
    current.erase(current.begin() + static_cast<std::ptrdiff_t>(kept), current.end());
    taken.assign(current.size(), 0);
    firstFree = 0;
    marked = 0;
  };
  for (const Record& entry : fresh) {
    size_t match = firstFree;
    while (match < current.size() && (taken[match] || !sameKey(current[match], entry))) ++match;
    if (match < current.size()) {
      taken[match] = 1;
      ++marked;
      while (firstFree < current.size() && taken[firstFree]) ++firstFree;
    } else {
      compact();
      onNew(entry, current);
    }
  }
  compact();
  for (const Record& entry : current) onGone(entry, current);
}

// The StartedOnceBefore key: after the first start ever, the initial pass only fills the list.
bool startedOnceBefore(SettingsDatabase* settings, const std::string& key);
void markStartedOnceBefore(SettingsDatabase* settings, const std::string& key);

// A caller's copy of one of a monitor's lists, after a scan of its own when asked for one;
// false without a place to put it.
template <class Record, class Scan>
bool copyList(std::vector<Record>* output, bool refresh, Scan scan, std::mutex& mutex,
              const std::vector<Record>& list) {
  if (output == nullptr) return false;
  if (refresh) scan();
  std::lock_guard<std::mutex> lock(mutex);
  *output = list;
  return true;
}

// The head of a monitor's own event: stamped now, under the service's account, not detected.
EventHeader monitorEventHeader(EventCategory category, EventObjectType type, EventTrigger trigger, EventEngine engine);

// Pauses or resumes a monitor: the flag changes only under the monitor's own locks, so never
// in the middle of a scan, while the thread's pass reads it without one. Pausing and resuming
// cannot fail, hence always true.
template <class... Mutexes>
bool switchPause(std::atomic<bool>& paused, bool value, Mutexes&... mutexes) {
  std::scoped_lock lock(mutexes...);
  paused = value;
  return true;
}

// A monitor's thread: sleeps for its interval, then runs the pass, until stopped. Stopping
// wakes the sleep at once, so neither tests nor the daemon's exit wait for a full interval;
// a pass under way is finished first.
class MonitorThread {
 public:
  MonitorThread() = default;
  ~MonitorThread() { stop(); }
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;

  // Names the thread (names over 15 characters are refused by the platform; the refusal is
  // ignored and the thread keeps the name it inherited).
  void start(const std::string& name, std::chrono::milliseconds interval, std::function<void()> pass);
  void stop();
  bool running() const { return thread_.joinable(); }
  // Runs the pass once `delay` from now instead of at the end of the interval (the earlier of
  // two requests wins); the interval then starts again after that pass.
  void runSoon(std::chrono::milliseconds delay);

 private:
  void run(std::chrono::milliseconds interval, const std::function<void()>& pass);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> soon_;
};
