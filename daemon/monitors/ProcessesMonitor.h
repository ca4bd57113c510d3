#pragma once

#include "monitors/MonitorFrame.h"
#include "monitors/ProcessRecord.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class EventPublisher;
class ProcessGuidTable;

struct ProcessesMonitorOptions {
  // Null: the process-wide cloud client, looked up at each event.
  EventPublisher* cloudClient = nullptr;
  // Null: the process-wide GUID table.
  ProcessGuidTable* guids = nullptr;
  bool startThread = true;
  // Digests of each new process's executable through the file hash cache.
  bool hashExecutables = true;
  // Sleep of the thread and least time between two scans.
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds pruneInterval{300000};
};

// The list of running processes, read from /proc once a second while resumed. Every process
// that comes or goes becomes a process event for the cloud client; the list and single
// processes are served to the rest of the daemon. Every construction announces all running
// processes as seen, in pid order.
//
// The guard's verdicts name their opener through `getProcess`, so nothing they wait for reads a
// program: the list's lock covers the comparison and the list alone. A process event carries the
// digests of the program, which take time, so events are queued in order under the list's lock
// and handed over, programs read, by the monitor's own thread (without a thread, by the caller
// of `scan` or `getProcess`). The first scan of a construction therefore only lists.
class ProcessesMonitor {
 public:
  static ProcessesMonitor& instance();

  // Sets the boot time, loads the GUID table, runs the first scan, then starts the thread.
  explicit ProcessesMonitor(const ProcessesMonitorOptions& options = ProcessesMonitorOptions());
  // Stops the thread (waking its sleep), so the exit never waits for ever.
  ~ProcessesMonitor();
  ProcessesMonitor(const ProcessesMonitor&) = delete;
  ProcessesMonitor& operator=(const ProcessesMonitor&) = delete;

  bool resume();
  bool pause();
  // Reads /proc, compares with the list by pid and publishes the differences. False when
  // /proc cannot be opened (nothing changes then).
  bool scan(bool initial);
  // False for a null output, pid -1 or a process that does not exist. A running process not
  // yet listed is read, announced and listed.
  bool getProcess(int32_t pid, ProcessRecord* output);
  bool getProcessList(std::vector<ProcessRecord>* output, bool refresh);
  bool findPidBySocketInode(uint64_t inode, int32_t* pid, bool refresh);
  bool findProcessBySocketInode(uint64_t inode, ProcessRecord* output, bool refresh);
  // Forgets the GUIDs of pids no longer listed.
  void pruneProcessGuids();
  // The same when the last pruning is `pruneInterval` old, or sooner when the table holds
  // kGuidsPastListed entries more than the list: every process a user starts adds one (its
  // command line included) to the table and its file. True when it pruned.
  bool pruneProcessGuidsWhenDue();
  static constexpr size_t kGuidsPastListed = 4096;
  void publishProcessEvent(const ProcessRecord& record, const ProcessRecord& parent, int32_t code);
  // Hands the queued events to the cloud client, in the order they were queued.
  void publishQueuedEvents();
  // Ends the thread; the monitor stays usable through its getters.
  void stop();

  const std::vector<std::string>& trustedDirectories() const { return trustedDirectories_; }
  const std::vector<std::string>& systemProcessNames() const { return systemProcessNames_; }

 private:
  struct QueuedEvent {
    ProcessRecord record;
    ProcessRecord parent;
    int32_t code = 0;
    size_t bytes = 0;  // what the two records hold, charged to queueBytes_
  };

  void buildProtectedPaths();
  void threadPass();
  // Under `mutex_`, so the queue keeps the order of the list's changes.
  void queueEvent(const ProcessRecord& record, const ProcessRecord& parent, int32_t code);
  // Publishes now without a thread of the monitor's own, else wakes that thread.
  void handOverEvents();
  ProcessGuidTable& guids() const;

  ProcessesMonitorOptions options_;
  std::mutex mutex_;  // the list, `paused_` and a scan's comparison
  std::vector<ProcessRecord> processes_;
  // Pids `getProcess` listed, and when: a scan whose walk began earlier keeps them listed.
  std::unordered_map<int32_t, std::chrono::steady_clock::time_point> lateListed_;
  // Lock order: `mutex_`, then `queueMutex_`; `publishMutex_`, then `queueMutex_`. Nothing
  // holding `mutex_` waits for `publishMutex_`.
  std::mutex queueMutex_;
  std::deque<QueuedEvent> queue_;
  size_t queueBytes_ = 0;
  std::mutex publishMutex_;           // one publisher at a time, so events leave in queue order
  std::atomic<size_t> lastCount_{0};  // size of the last scan's list, to reserve the next
  std::atomic<bool> paused_{true};
  ScanThrottle throttle_;
  std::chrono::steady_clock::time_point lastPrune_{};
  bool pruned_ = false;
  std::vector<std::string> trustedDirectories_;
  std::vector<std::string> systemProcessNames_;
  std::atomic<bool> threaded_{false};  // the thread runs and publishes the queued events
  MonitorThread thread_;
};

// Executable paths of the system's own processes, made from the trusted directories and the
// system process names; the kill operations refuse them.
std::vector<std::string> protectedProcessPaths();

// The facts of one process and its parent for the cloud client; false when either cannot be
// found. Asking for a running process not yet listed announces it.
bool getProcessDetails(int32_t pid, std::string* guid, std::wstring* exePath, std::wstring* commandLine,
                       std::wstring* parentExePath, std::wstring* parentCommandLine, std::string* parentGuid);

// True when the process monitor knows the process with user id 0.
bool isRootProcess(int32_t pid);
