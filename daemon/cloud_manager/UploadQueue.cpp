/*
 * Passes file requests from the threads that append them to the one that takes them, oldest first.
 * One mutex guards both the deque and the refusal count, and the error line is printed after it is
 * released.
 */
#include "cloud_manager/UploadQueue.h"

#include "foundation/Log.h"

#include <cstdio>

UploadQueue& UploadQueue::instance() {
  static UploadQueue queue;
  return queue;
}

size_t UploadQueue::append(std::vector<UploadRequest> requests) {
  size_t appended = 0;
  uint64_t refusedNow = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (UploadRequest& request : requests) {
      // At 998 held, a batch of five appends two and counts three as refused.
      if (requests_.size() >= kLimit) {
        ++refusedNow;
        continue;
      }
      requests_.push_back(std::move(request));
      ++appended;
    }
    refused_ += refusedNow;
  }
  if (refusedNow != 0)
    std::fprintf(stderr, "%s | ERROR | Upload queue full: %llu file requests refused\n", logTimestamp(),
                 static_cast<unsigned long long>(refusedNow));
  return appended;
}

std::optional<UploadRequest> UploadQueue::takeFront() {
  std::lock_guard<std::mutex> guard(lock_);
  if (requests_.empty()) return std::nullopt;
  // Moved out before the pop, which destroys the element.
  UploadRequest front = std::move(requests_.front());
  requests_.pop_front();
  return front;
}

size_t UploadQueue::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.size();
}

uint64_t UploadQueue::refused() {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}
