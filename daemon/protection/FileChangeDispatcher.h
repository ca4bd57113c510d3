// Takes the slow follow-up work of written and scanned files off the threads that notice them.
// Two queues, each drained by a thread of its own:
//   "FileChangeHandler" hands each changed path to the listener table (the hash cache, then the
//   inventory monitors);
//   "SeenPEHandler" takes one seen file every 200 ms for the report of executables the machine
//   has seen. Without a cloud client nothing is reported and the record is dropped.
//
// Posting never waits for room: the fanotify monitor thread posts while openers wait on it.
// Both queues are bounded instead; a changed path already waiting is not queued twice, and
// whatever does not fit is counted and dropped, with at most one log line a minute per queue.
#pragma once

#include "cloud/FileDetails.h"
#include "monitors/FileChangeListeners.h"
#include "protection/FileEvent.h"
#include "protection/SeenFileRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct FileChangeDispatcherLimits {
  std::size_t changeQueueCap = 16384;
  // The seen queue drains at five records a second while a scan fills it at thousands a
  // second, so its cap, not the scan's length, decides what it holds.
  std::size_t seenQueueCap = 4096;
  std::chrono::milliseconds seenPeriod{200};
  std::chrono::seconds dropLogPeriod{60};
};

struct FileChangeDispatcherCounters {
  std::size_t changeQueued = 0;
  std::size_t seenQueued = 0;
  uint64_t changesHandled = 0;
  // Posts of a path that was already waiting.
  uint64_t changesCoalesced = 0;
  uint64_t changesDropped = 0;
  uint64_t seenTaken = 0;
  // Records that a waiting one for the same file, process and source already covered.
  uint64_t seenCoalesced = 0;
  uint64_t seenDropped = 0;
  // Times the seen handler looked at its queue.
  uint64_t seenPasses = 0;
};

class FileChangeDispatcher {
 public:
  // The process-wide dispatcher with the daemon's listener table; the first call builds it
  // and starts both threads.
  static FileChangeDispatcher& instance();

  explicit FileChangeDispatcher(std::vector<FileChangeListener> listeners, FileChangeDispatcherLimits limits = {});
  // Stops both threads and joins them; whatever is still queued is dropped.
  ~FileChangeDispatcher();
  FileChangeDispatcher(const FileChangeDispatcher&) = delete;
  FileChangeDispatcher& operator=(const FileChangeDispatcher&) = delete;

  void postChange(const FileEvent& event);
  // Wakes nothing: the seen handler looks at its queue on its own schedule.
  void postSeenFile(SeenFileRecord record);
  // A seen record for a file a guard saw written: its name, the writer, source 2 and now. Given
  // the guard's descriptor of the written file, a file its mode and first bytes show the report
  // would never take for a program is not queued: a burst of such files would fill the queue
  // ahead of the programs written after them.
  void postWrittenFile(const FileEvent& event, int descriptor = -1);

  FileChangeDispatcherCounters counters();

  // The facts of a file that an event names (the dispatcher object is not needed for them).
  static FileDetails fileDetails(const std::wstring& path);
  // Publishes a "Seen" event when the record's file is a regular file the machine can run and
  // the process-wide cloud client exists; true when it published.
  static bool reportSeenFile(const SeenFileRecord& record);

 private:
  void changeHandlerThread();
  void seenPeHandlerThread();
  // Counts a drop under the queue's mutex; true when a line is due.
  bool dropLogDue(std::chrono::steady_clock::time_point& lastLog, bool& loggedOnce);

  const std::vector<FileChangeListener> listeners_;
  const FileChangeDispatcherLimits limits_;

  std::mutex changeMutex_;
  std::condition_variable changeReady_;
  std::deque<FileEvent> changes_;
  std::unordered_set<std::string> waitingPaths_;
  uint64_t changesHandled_ = 0;
  uint64_t changesCoalesced_ = 0;
  uint64_t changesDropped_ = 0;
  std::chrono::steady_clock::time_point lastChangeDropLog_{};
  bool changeDropLogged_ = false;

  std::mutex seenMutex_;
  // Signalled only when the dispatcher stops.
  std::condition_variable seenStop_;
  std::deque<SeenFileRecord> seen_;
  // The path, process and source of every record in seen_ (seenKey), with the record (a
  // deque's elements stay in place while others are added or taken at its ends).
  std::unordered_map<std::string, SeenFileRecord*> waitingSeen_;
  uint64_t seenTaken_ = 0;
  uint64_t seenCoalesced_ = 0;
  uint64_t seenDropped_ = 0;
  uint64_t seenPasses_ = 0;
  std::chrono::steady_clock::time_point lastSeenDropLog_{};
  bool seenDropLogged_ = false;

  // Written under both mutexes.
  bool stop_ = false;
  std::thread changeThread_;
  std::thread seenThread_;
};
