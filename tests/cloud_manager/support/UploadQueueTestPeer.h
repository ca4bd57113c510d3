// Reaches into the process-wide upload queue so each test starts with it empty.
#pragma once

#include <mutex>

#include "cloud_manager/UploadQueue.h"

class UploadQueueTestPeer {
 public:
  // Forgets every request and the count of refused ones.
  static void clear(UploadQueue& queue) {
    std::lock_guard<std::mutex> guard(queue.lock_);
    queue.requests_.clear();
    queue.refused_ = 0;
  }
};
