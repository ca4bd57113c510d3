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

#include "foundation/UserLines.h"
#include "service/CleanJobItem.h"
#include "service/QueueShares.h"

// What a clean-job thread does with an item it took: the final action.
using CleanJobAction = std::function<void(CleanJobItem&)>;

// On-access detections waiting for their final action, and the threads "clean_job_%d" that run
// it, so that a detection never holds up the guard that reported it. The queue's mutex is held
// only to append or take one item. The threads end when the running flag is seen clear (checked
// at least every runningCheck while idle) or on stop(); items still queued then are dropped.
//
// The guard finds detected files faster than their final actions are carried out, so one user
// writing such files for long would have the queue grow for as long. Each user (the owner of the
// file as scanned, see userOfItem) has a share of the queue, and all users together a whole; a
// detection past either is not acted on: it is counted for its user and one line charged to that
// user says so. Nothing is done to such a file, nor reported of it; the guard still refuses its
// opens, and the next one that finds it with room in the queue has it acted on.
class CleanJobQueue {
 public:
  static constexpr int kThreadCount = 4;
  // A user's detections waiting (a few KB each, more with long names); and everyone's.
  static constexpr QueueBounds kBounds{2048, 16 << 20, 8192, 64 << 20};

  explicit CleanJobQueue(const std::atomic<bool>& running,
                         std::chrono::milliseconds runningCheck = std::chrono::seconds(1),
                         QueueBounds bounds = kBounds);
  // stop().
  ~CleanJobQueue();
  CleanJobQueue(const CleanJobQueue&) = delete;
  CleanJobQueue& operator=(const CleanJobQueue&) = delete;

  // Starts the threads, once; later calls do nothing.
  void start(CleanJobAction action, int threadCount = kThreadCount);
  // Appends a copy and wakes every waiting thread; false when it was past its user's share or
  // the whole, counted and told instead.
  bool enqueue(const CleanJobItem& item);
  // Tells the threads to end after the item in hand, and joins them.
  void stop();
  // Joins threads that end on their own (the running flag cleared).
  void join();

  size_t pending();
  // Detections not acted on because of the bounds, of one user and in all.
  uint64_t refused(int32_t user);
  uint64_t refused();
  std::vector<std::thread::id> threadIds() const;

 private:
  struct Queued {
    CleanJobItem item;
    int32_t user = kUnknownUser;
    size_t bytes = 0;
  };

  void loop();

  const std::atomic<bool>& running_;
  const std::chrono::milliseconds runningCheck_;
  CleanJobAction action_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  QueueShares shares_;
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

// What a queued item holds, in bytes.
size_t heldBytes(const CleanJobItem& item);
