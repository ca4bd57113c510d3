#include "protection/AfterAnswerWork.h"

#include <pthread.h>
#include <sched.h>

#include "foundation/ThreadName.h"

void AfterAnswerWork::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  setThreadName(thread_.native_handle(), "guard_after");
}

void AfterAnswerWork::post(std::vector<std::function<void()>>& work) {
  // An answer that leaves nothing costs no lock and no wake-up.
  if (work.empty()) return;
  std::vector<std::function<void()>> refused;
  {
    std::lock_guard lock(mutex_);
    for (std::function<void()>& item : work) {
      if (stopping_) {
        refused.push_back(std::move(item));
      } else if (queue_.size() < bound_) {
        queue_.push_back(std::move(item));
      } else {
        refused.push_back(std::move(item));
        ++dropped_;
      }
    }
  }
  work.clear();
  changed_.notify_one();
}

void AfterAnswerWork::stop() {
  std::deque<std::function<void()>> left;
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
    ending = std::move(thread_);
  }
  changed_.notify_all();
  if (ending.joinable()) ending.join();
  // Released here, outside the lock: their owners may close descriptors.
  left.clear();
}

uint64_t AfterAnswerWork::dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AfterAnswerWork::run() {
  // Threads this work starts (digests side by side) inherit the class.
  const sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      item();
    } catch (...) {
      // Work after the answer only spares later work; the rest still runs.
    }
    item = nullptr;
    lock.lock();
  }
}
