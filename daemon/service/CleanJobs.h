#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/CleanJobItem.h"

// What a clean-job thread does with an item it took: the final action.
using CleanJobAction = std::function<void(CleanJobItem&)>;

// On-access detections waiting for their final action, and the threads "clean_job_%d" that run
// it, so that a detection never holds up the guard that reported it. The queue's mutex is held
// only to append or take one item. The threads end when the running flag is seen clear (checked
// at least every runningCheck while idle) or on stop(); items still queued then are dropped.
class CleanJobQueue {
 public:
  static constexpr int kThreadCount = 4;

  explicit CleanJobQueue(const std::atomic<bool>& running,
                         std::chrono::milliseconds runningCheck = std::chrono::seconds(1));
  // stop().
  ~CleanJobQueue();
  CleanJobQueue(const CleanJobQueue&) = delete;
  CleanJobQueue& operator=(const CleanJobQueue&) = delete;

  // Starts the threads, once; later calls do nothing.
  void start(CleanJobAction action, int threadCount = kThreadCount);
  // Appends a copy and wakes every waiting thread.
  void enqueue(const CleanJobItem& item);
  // Tells the threads to end after the item in hand, and joins them.
  void stop();
  // Joins threads that end on their own (the running flag cleared).
  void join();

  size_t pending();
  std::vector<std::thread::id> threadIds() const;

 private:
  void loop();

  const std::atomic<bool>& running_;
  const std::chrono::milliseconds runningCheck_;
  CleanJobAction action_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CleanJobItem> queue_;
  bool stopRequested_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide queue, tied to the service's running flag. It is never destroyed: its
// threads live until the running flag clears or the process ends.
CleanJobQueue& cleanJobQueue();
// Starts the four clean-job threads with the final action; called once, by the guard selection.
void startCleanJobs(CleanJobAction action);
// Result handling's hand-over of an on-access detection.
void queueCleanJob(const CleanJobItem& item);
