/*
 * Implements the timing side of the monitors: a throttle on the steady clock, the first-start key,
 * the event header, and a thread that alternates between waiting and running a pass. The thread's
 * mutex_ guards only the stop flag and the early-run request, and is free while a pass runs.
 */
#include "monitors/MonitorFrame.h"

#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/ThreadName.h"
#include "settings/SettingsDatabase.h"

namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ScanThrottle::due() const {
  // Loaded once, so both tests see the same value even if another thread marks a scan in between.
  const int64_t last = lastScan_.load();
  return last < 0 || steadyNow() - last >= minimumInterval_.count();
}

void ScanThrottle::markScanned() { lastScan_.store(steadyNow()); }

std::chrono::milliseconds ScanThrottle::untilDue() const {
  const int64_t last = lastScan_.load();
  // With the last scan at 50000, an interval of 10000 and the clock at 57000, 3000 ms are left.
  const int64_t left = last < 0 ? 0 : last + minimumInterval_.count() - steadyNow();
  return std::chrono::milliseconds(left > 0 ? left : 0);
}

bool startedOnceBefore(SettingsDatabase* settings, const std::string& key) {
  return settings != nullptr && settings->getInt(key, 0) != 0;
}

void markStartedOnceBefore(SettingsDatabase* settings, const std::string& key) {
  if (settings != nullptr) settings->setInt(key, 1, true);
}

EventHeader monitorEventHeader(EventCategory category, EventObjectType type, EventTrigger trigger, EventEngine engine) {
  EventHeader header;
  header.Time = currentTime(kTimeMilliseconds);
  header.Category = category;
  header.Type = type;
  header.Trigger = trigger;
  header.Engine = engine;
  header.UserName = getCurrentUserName();
  header.Detected = false;
  return header;
}

void MonitorThread::start(const std::string& name, std::chrono::milliseconds interval, std::function<void()> pass) {
  // Assigning to a std::thread that is still joinable would terminate the process.
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this, interval, pass = std::move(pass)] { run(interval, pass); });
  setThreadName(thread_.native_handle(), name.c_str());
}

void MonitorThread::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A pass may stop its own thread, which cannot join itself; once detached, the loop ends after
  // that pass returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void MonitorThread::runSoon(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto when = std::chrono::steady_clock::now() + delay;
    if (!soon_ || when < *soon_) soon_ = when;
  }
  wake_.notify_all();
}

void MonitorThread::run(std::chrono::milliseconds interval, const std::function<void()>& pass) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Computed anew each round, so the interval counts from the end of the previous pass.
      const auto regular = std::chrono::steady_clock::now() + interval;
      for (;;) {
        if (stopping_) return;
        // Worked out again after every wake-up, so a new runSoon() request shortens the wait and a
        // spurious wake-up just waits again.
        const auto due = soon_ && *soon_ < regular ? *soon_ : regular;
        if (std::chrono::steady_clock::now() >= due) break;
        wake_.wait_until(lock, due);
      }
      // Cleared before the pass, so a request made while it runs is kept for the next round.
      soon_.reset();
    }
    pass();
  }
}
