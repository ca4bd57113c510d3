// The cloud manager's five long-lived threads, started and stopped together, and the clock
// their loops run on.
#pragma once

#include <atomic>
#include <cstdint>

// In the order they are started and stopped.
enum CloudThread : int {
  kVendorCloudLoop = 0,
  kEdrServerLoop = 1,
  kVendorFileSender = 2,
  kEdrFileSender = 3,
  kUploadLoop = 4,
  kCloudThreadCount = 5,
};

// With true: starts each thread that has stopped (or never ran), the command loops with fresh
// timestamps. A thread still ending from an earlier stop is left alone. With false: asks all
// five to end and returns once every one has.
void setCloudThreadsRunning(bool running);

// A thread's run flag, which its loop tests at the top of every turn.
bool cloudThreadShouldRun(CloudThread thread);
bool cloudThreadStopped(CloudThread thread);

// The body of a thread: runs until its run flag is cleared. The file senders and the upload
// thread join here as they are built; a thread without a body is never started and counts as
// stopped.
using CloudThreadBody = void (*)();
void setCloudThreadBody(CloudThread thread, CloudThreadBody body);

// Each command loop's times, seconds since the epoch; written by its own thread (and the
// starter before the thread runs), read by others.
struct CloudLoopTimes {
  std::atomic<int64_t> lastAttempt{0};
  std::atomic<int64_t> lastSuccess{0};
};
CloudLoopTimes& vendorLoopTimes();
CloudLoopTimes& edrLoopTimes();

// The clock of the loops: seconds since the epoch, and a pause of whole seconds. Tests put a
// settable clock in its place.
int64_t cloudNow();
void cloudSleep(int32_t seconds);
