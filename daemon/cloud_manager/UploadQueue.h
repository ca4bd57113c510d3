// The files the servers asked for, waiting for the upload thread: a FIFO of request objects
// (a "WantedFile" entry with "forEDR" and "TaskID" set), filled by the "send" commands.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

using UploadRequest = nlohmann::json;

class UploadQueue {
 public:
  // Requests held at most: the servers fill the queue, so it is bounded.
  static constexpr size_t kLimit = 1000;

  static UploadQueue& instance();

  // Appends the requests in order under one lock; those past the bound are refused and
  // counted. The number appended.
  size_t append(std::vector<UploadRequest> requests);
  std::optional<UploadRequest> takeFront();
  size_t size();
  uint64_t refused();

 private:
  // Lets the tests start with an empty queue.
  friend class UploadQueueTestPeer;

  std::mutex lock_;
  std::deque<UploadRequest> requests_;
  uint64_t refused_ = 0;
};
