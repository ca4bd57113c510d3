/*
 * Passes items from reporting threads to a pool of workers through one mutex-guarded deque.
 * enqueue() copies and measures an item, asks the shares for room and appends it; loop() takes the
 * front item, gives its share back and runs the action unlocked. Items queued before start() wait
 * until it is called. A stop is final: the stop flag is never cleared.
 */
#include "service/CleanJobs.h"
#include "foundation/ThreadName.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/Log.h"
#include "foundation/UserLines.h"
#include "service/FinalAction.h"
#include "service/ServiceBody.h"

CleanJobQueue::CleanJobQueue(const std::atomic<bool>& running, std::chrono::milliseconds runningCheck,
                             QueueBounds bounds)
    : running_(running), runningCheck_(runningCheck), shares_(bounds) {}

CleanJobQueue::~CleanJobQueue() { stop(); }

void CleanJobQueue::start(CleanJobAction action, int threadCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!threads_.empty() || !action) return;
  // Set before the first thread exists and not changed afterwards, so loop() can call it without
  // the lock.
  action_ = std::move(action);
  for (int i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] { loop(); });
    const std::string name = "clean_job_" + std::to_string(i);
    setThreadName(threads_.back().native_handle(), name.c_str());
  }
}

bool CleanJobQueue::enqueue(const CleanJobItem& item) {
  const int32_t user = userOfItem(item, nullptr);
  // The copy is made before the lock: its bytes are those the queue will hold.
  Queued queued{item, user, 0};
  // Kept beside the item so that loop() releases exactly the figure admitted here.
  queued.bytes = heldBytes(queued.item);
  uint64_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shares_.admit(user, queued.bytes)) {
      queue_.push_back(std::move(queued));
    } else {
      // Zero means queued below, so this relies on admit() having counted the refusal.
      refused = shares_.refused(user);
    }
  }
  if (refused == 0) {
    wake_.notify_all();
    return true;
  }
  const QueueBounds& bounds = shares_.bounds();
  logUserLine(user, "final action bound", "ERROR",
              "Detection of %s not acted on: %zu of their detections (or %zu MB) already wait for their final "
              "action, %zu of everyone's (or %zu MB); %s stays as it is, its opens refused while it is detected, %llu "
              "so far\n",
              queueUserText(user).c_str(), bounds.userItems, bounds.userBytes >> 20, bounds.allItems,
              bounds.allBytes >> 20, cutLogText(item.path).c_str(), static_cast<unsigned long long>(refused));
  return false;
}

void CleanJobQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex, or a worker between its check and its wait would miss the wake-up
    // and sleep out runningCheck_.
    stopRequested_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because the workers need it to see the flag.
  join();
}

void CleanJobQueue::join() {
  // joinable() lets join() and stop() follow each other; a worker must call neither, since a
  // thread can't join itself.
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

size_t CleanJobQueue::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

uint64_t CleanJobQueue::refused(int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return shares_.refused(user);
}

uint64_t CleanJobQueue::refused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shares_.refused();
}

std::vector<std::thread::id> CleanJobQueue::threadIds() const {
  std::vector<std::thread::id> ids;
  for (const std::thread& thread : threads_) ids.push_back(thread.get_id());
  return ids;
}

void CleanJobQueue::loop() {
  for (;;) {
    CleanJobItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopRequested_ || !running_.load()) return;
        if (!queue_.empty()) break;
        // Whoever clears the running flag doesn't know this queue, so an idle thread looks
        // at the flag again after a while.
        wake_.wait_for(lock, runningCheck_);
      }
      // Only item is moved out, so user and bytes stay readable until pop_front().
      item = std::move(queue_.front().item);
      shares_.release(queue_.front().user, queue_.front().bytes);
      queue_.pop_front();
    }
    // An exception leaving a thread function would end the process.
    try {
      action_(item);
    } catch (const std::exception& error) {
      // One for each detection the user's files make: the user's to count.
      logUserLine(userOfItem(item, nullptr), "action failed", "ERROR", "Final action failed: %s\n",
                  cutLogText(error.what()).c_str());
    }
  }
}

CleanJobQueue& cleanJobQueue() {
  static CleanJobQueue* queue = new CleanJobQueue(serviceRunning);
  return *queue;
}

void startCleanJobs(CleanJobAction action) { cleanJobQueue().start(std::move(action)); }

void queueCleanJob(const CleanJobItem& item) { cleanJobQueue().enqueue(item); }

// Counts capacity, not size: room for 8 triples with 3 used counts as 8. A new member that owns
// heap memory has to be added here, or the bounds undercount.
size_t heldBytes(const CleanJobItem& item) {
  size_t bytes = sizeof(CleanJobItem) + heldBytes(item.process) + heldBytes(item.parentProcess) +
                 heldBytes(item.scanResult) + item.detection.mitreTriples.capacity() * sizeof(TechniqueTriple);
  for (const std::wstring* text :
       {&item.path, &item.pathNote, &item.pathCopy, &item.archivePath, &item.memberPath, &item.archiveType})
    bytes += heldBytes(*text);
  for (const std::string* text : {&item.sha256, &item.sha1, &item.md5}) bytes += heldBytes(*text);
  return bytes;
}
