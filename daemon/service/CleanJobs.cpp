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

CleanJobQueue::CleanJobQueue(const std::atomic<bool>& running, std::chrono::milliseconds runningCheck)
    : running_(running), runningCheck_(runningCheck) {}

CleanJobQueue::~CleanJobQueue() { stop(); }

void CleanJobQueue::start(CleanJobAction action, int threadCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!threads_.empty() || !action) return;
  action_ = std::move(action);
  for (int i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] { loop(); });
    const std::string name = "clean_job_" + std::to_string(i);
    setThreadName(threads_.back().native_handle(), name.c_str());
  }
}

void CleanJobQueue::enqueue(const CleanJobItem& item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(item);
  }
  wake_.notify_all();
}

void CleanJobQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  join();
}

void CleanJobQueue::join() {
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

size_t CleanJobQueue::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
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
      item = std::move(queue_.front());
      queue_.pop_front();
    }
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
