// What the guard's end-to-end tests look at in the supervised daemon's processes: the workers its
// supervisor started and when one vets, the fanotify groups and marks a process holds, the end of
// a process, and whether an open from outside the tests' mount namespace returns.
#pragma once

#include "e2e/support/E2eSupport.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The workers the supervisor started, in order, from its log ("Server: Client as PID N").
std::vector<int> workerPids(const std::string& log);

// The last of them; -1 before the first.
int lastWorkerPid(const std::string& log);

// A process's resident memory in bytes; -1 when it cannot be read (the process is gone).
int64_t residentBytes(int pid);

// The highest resident memory of a process while this lives (or until end()), sampled every
// `every` on a thread of its own.
class ResidentPeak {
 public:
  explicit ResidentPeak(int pid, std::chrono::milliseconds every = std::chrono::milliseconds(200));
  ~ResidentPeak() { end(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;
  // The peak so far.
  int64_t now() const { return peak_; }
  // Stops the sampling; the peak.
  int64_t end();

 private:
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls the log (bounded at 120 s: a worker's start on a loaded machine has taken past half a
// minute) until `text` follows the line that names worker `pid`.
bool waitForWorkerLine(const Daemon& daemon, int pid, const std::string& text);

// Until worker `pid` vets: it serves and its guard has started (a worker's start on a loaded
// machine has taken past half a minute; bounded at 120 s).
bool waitUntilVetting(const Daemon& daemon, int pid);

struct GroupHolding {
  bool holdsGroup = false;
  std::vector<std::string> marks;  // "<pid>: <fdinfo line>"
};

// The fanotify groups the process holds, and the marks they carry, from the fdinfo of the
// descriptors of each of its threads (a process whose main thread has ended shows its
// descriptors only through the threads still alive). A mark is a line "fanotify ino:",
// "fanotify mnt_id:" or "fanotify sdev:".
GroupHolding fanotifyHolding(pid_t pid);

// Opens and reads the file from the mount namespace this program started in, through this
// process's view of the image: 0 once it read the file, else the errno, 126 when the child could
// not leave the namespace, or 255 when its alarm (60 s) ended it.
int openFromOutside(const std::string& path);

// True once the process has ended within the bound (a zombie counts: its parent reaps it later).
bool waitUntilEnded(pid_t pid, std::chrono::milliseconds limit);

}  // namespace e2e
