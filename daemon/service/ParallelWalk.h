#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/core/DetectionRecord.h"
#include "service/ScanRequest.h"

// Scans the regular files a walk finds on a bounded set of threads while the walk goes on. Each
// file is scanned by a request of its own (archives are unpacked and walked there, and its
// detections reach their final actions there, once each). What the file's scan reported to
// the progress callback is handed on in walk order by one thread of its own, so the callback
// sees, one call at a time, the very calls a walk on one thread makes, while the walking thread
// goes on finding files: handing on a result is a whole record to the client, and a walk that
// also sent every record would leave the scan threads waiting for files.
class ParallelWalk {
 public:
  ParallelWalk(ScanRequest& walk, int32_t threads, ScanProgressCallback progress, void* context);
  // Stops the threads without handing on what is left (the walk failed); finish() is the way
  // out of a walk that ended.
  ~ParallelWalk();
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // Queues the walk's next file. Waits while too many files are queued or being scanned.
  void submit(const std::string& path, uint64_t size, const FileIdentity& identity = FileIdentity{});
  // Queues, in its place in the walk's order, a path the walk answers not scanned without
  // reading anything of it.
  void submitUnreached(const std::string& path);
  // Hands on everything left, ends the threads and leaves the walk's counts those of every
  // file handed on. Rethrows what the progress callback threw.
  void finish();

 private:
  struct Report {
    std::string path;
    int32_t result = 0;
    // Null for a record as a file without detections leaves it (a fresh one): the queue then
    // holds a few dozen bytes per such file instead of the record's 600, which the first scan's
    // threads would otherwise gather from fresh memory a page at a time.
    std::unique_ptr<DetectionRecord> record;
    int32_t scanned = 0;
    int32_t infected = 0;
    std::string actionNote;
  };
  struct Job {
    std::string path;
    uint64_t size = 0;
    FileIdentity identity;
    bool unreached = false;  // answered not scanned, never read
    std::vector<Report> reports;
    int32_t scanned = 0;
    int32_t infected = 0;
    bool done = false;
  };

  void queue(std::unique_ptr<Job> job);
  static void collect(ScanRequest& request, int32_t result, const DetectionRecord& record, void* context);
  void work();
  void run(Job& job);
  // The hand-on thread: the finished jobs at the front of the queue, in order, until the walk
  // ended and the queue is empty, or the walk is closed.
  void handOnLoop();
  void handOn(const Job& job);
  void stopThreads();

  ScanRequest& walk_;
  const size_t maxThreads_;
  const size_t window_;
  const ScanProgressCallback progress_;
  void* const context_;
  // The request the progress callback is called with: the walking thread keeps changing the
  // walk's own path. Its counts are the walk's, copied over when the threads have ended.
  std::unique_ptr<ScanRequest> reporter_;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable frontDone_;
  std::condition_variable roomMade_;
  // Queued jobs in walk order, until handed on; the first `started_` of them were taken.
  std::deque<std::unique_ptr<Job>> queue_;
  size_t started_ = 0;
  bool closing_ = false;
  bool walkEnded_ = false;
  size_t idleThreads_ = 0;    // threads waiting for a file
  bool handOnWaits_ = false;  // the hand-on thread waits for the front file
  bool walkWaits_ = false;    // the walking thread waits for room in the window
  std::exception_ptr handOnFailure_;
  std::vector<std::thread> threads_;
  std::thread handOnThread_;
};
