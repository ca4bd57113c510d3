/*
 * Starts and stops a fixed set of detached threads through one slot each, and supplies the time
 * and pauses their loops use. A start sets the slot's flags and launches threadEntry, which runs
 * the body and raises stopped once it returns. A stop clears the run flags and polls until every
 * slot is stopped, since detached threads cannot be joined.
 */
#include "cloud_manager/CloudThreads.h"

#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/FileSending.h"
#include "foundation/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct ThreadSlot {
  std::atomic<bool> run{false};
  std::atomic<bool> stopped{true};
  std::atomic<CloudThreadBody> body{nullptr};
};

ThreadSlot slots[kCloudThreadCount];
CloudLoopTimes vendorTimes;
CloudLoopTimes edrTimes;

std::mutex clockLock;
std::function<int64_t()> clockNow;
std::function<void(int32_t)> clockSleep;

// The command loops and the file senders start with their bodies; the upload thread gets its
// body from the program (installUploadQueueThread).
struct DefaultBodies {
  DefaultBodies() {
    slots[kVendorCloudLoop].body = &vendorCloudThread;
    slots[kEdrServerLoop].body = &edrServerThread;
    slots[kVendorFileSender].body = &vendorFileSendLoop;
    slots[kEdrFileSender].body = &edrFileSendLoop;
  }
} defaultBodies;

void threadEntry(int index, CloudThreadBody body) {
  body();
  slots[index].stopped = true;
}

}  // namespace

CloudLoopTimes& vendorLoopTimes() { return vendorTimes; }

CloudLoopTimes& edrLoopTimes() { return edrTimes; }

bool cloudThreadShouldRun(CloudThread thread) { return slots[thread].run.load(); }

bool cloudThreadStopped(CloudThread thread) { return slots[thread].stopped.load(); }

void setCloudThreadBody(CloudThread thread, CloudThreadBody body) { slots[thread].body = body; }

void setCloudThreadsRunning(bool running) {
  if (!running) {
    for (ThreadSlot& slot : slots) slot.run = false;
    // Not to be reached from one of these threads: its own stopped flag rises only after its body
    // returns, so the wait would not end.
    for (;;) {
      bool all = true;
      for (ThreadSlot& slot : slots) all = all && slot.stopped.load();
      if (all) return;
      cloudSleep(1);
    }
  }
  for (int index = 0; index < kCloudThreadCount; ++index) {
    ThreadSlot& slot = slots[index];
    const CloudThreadBody body = slot.body.load();
    if (!slot.stopped.load() || body == nullptr) continue;
    // Both flags are set before the thread exists. Set later, run could still be false at the
    // loop's first test, and stopped = false could overwrite the true of a body that had already
    // returned, leaving a later stop waiting forever.
    slot.run = true;
    slot.stopped = false;
    if (index == kVendorCloudLoop || index == kEdrServerLoop) {
      CloudLoopTimes& times = index == kVendorCloudLoop ? vendorTimes : edrTimes;
      times.lastAttempt = cloudNow();
      // With 0 the send period has long passed, so the first pass waits only for the try period,
      // counted from this start.
      times.lastSuccess = 0;
    }
    try {
      std::thread(threadEntry, index, body).detach();
    } catch (const std::system_error& error) {
      slot.run = false;
      slot.stopped = true;
      logLine("ERROR", "cloud thread %d could not start: %s\n", index, error.what());
    }
  }
}

int64_t cloudNow() {
  {
    std::lock_guard<std::mutex> guard(clockLock);
    // Called with clockLock held, so a test clock must not call back into the functions that take
    // it.
    if (clockNow) return clockNow();
  }
  return static_cast<int64_t>(std::time(nullptr));
}

void cloudSleep(int32_t seconds) {
  // Copied out so that the pause runs without the lock; otherwise one sleeping thread would block
  // cloudNow for the others.
  std::function<void(int32_t)> sleep;
  {
    std::lock_guard<std::mutex> guard(clockLock);
    sleep = clockSleep;
  }
  if (sleep)
    sleep(seconds);
  else
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The tests reach this through their own declaration (tests/cloud_manager/support/CloudManagerTestHooks.h).
void setCloudClockForTesting(std::function<int64_t()> now, std::function<void(int32_t)> sleep) {
  std::lock_guard<std::mutex> guard(clockLock);
  clockNow = std::move(now);
  clockSleep = std::move(sleep);
}
