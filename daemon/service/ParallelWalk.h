#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/DetectionRecord.h"
#include "service/ScanRequest.h"

// Scans the regular files a walk finds on a bounded set of threads while the walk goes on. Each
// file is scanned by a request of its own (archives are unpacked and walked there, and its
// detections reach their final actions there, once each). What the file's scan reported to
// the progress callback is handed on, on the walking thread and in walk order, so the callback
// sees the very calls a walk on one thread makes.
class ParallelWalk {
 public:
  ParallelWalk(ScanRequest& walk, int32_t threads, ScanProgressCallback progress, void* context);
  // Stops the threads without handing on what is left (the walk failed); finish() is the way
  // out of a walk that ended.
  ~ParallelWalk();
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // Queues the walk's next file, handing on what the files before it reported. Waits while
  // too many files are queued or being scanned.
  void submit(const std::string& path, uint64_t size);
  // Hands on everything left, then ends the threads.
  void finish();

 private:
  struct Report {
    std::string path;
    int32_t result = 0;
    DetectionRecord record;
    int32_t scanned = 0;
    int32_t infected = 0;
  };
  struct Job {
    std::string path;
    uint64_t size = 0;
    std::vector<Report> reports;
    int32_t scanned = 0;
    int32_t infected = 0;
    bool done = false;
  };

  static void collect(ScanRequest& request, int32_t result, const DetectionRecord& record, void* context);
  void work();
  void run(Job& job);
  // Hands on the finished jobs at the front of the queue; with wait, waits for the front one
  // first. While walking, stops early when the threads run short of files so the walk can
  // queue more. Called on the walking thread with the lock held; drops it while handing on.
  void deliver(std::unique_lock<std::mutex>& lock, bool wait, bool walking);
  void handOn(const Job& job);
  void stopThreads();

  ScanRequest& walk_;
  const size_t maxThreads_;
  const size_t window_;
  const size_t waitingWanted_;
  const ScanProgressCallback progress_;
  void* const context_;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable jobDone_;
  // Queued jobs in walk order, until handed on; the first `started_` of them were taken.
  std::deque<std::unique_ptr<Job>> queue_;
  size_t started_ = 0;
  bool closing_ = false;
  size_t idleThreads_ = 0;  // threads waiting for a file
  bool walkWaits_ = false;  // the walking thread waits for the front file
  std::vector<std::thread> threads_;
};
