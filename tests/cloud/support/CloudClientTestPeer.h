// Reaches into the cloud client so the tests can see what waits in its queues, watch the
// event-queue thread take events and wait for the periodic thread's passes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudClient.h"

class CloudClientTestPeer {
 public:
  // The event-queue thread hands each event it takes to the observer, in queue order.
  static void setQueuedEventObserver(CloudClient& client, std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> guard(client.eventLock);
    client.queuedEventObserver = std::move(observer);
  }

  // Copies of what is queued, oldest first.
  static std::vector<std::string> queuedEventTexts(CloudClient& client) {
    std::lock_guard<std::mutex> guard(client.eventLock);
    return {client.eventQueue.begin(), client.eventQueue.end()};
  }
  static std::vector<FileDetails> queuedFileRecords(CloudClient& client) {
    std::lock_guard<std::mutex> guard(client.fileRecordLock);
    std::vector<FileDetails> files;
    for (const CloudClient::QueuedFile& queued : client.fileRecordQueue) files.push_back(queued.file);
    return files;
  }

  // Empties both queues, as their threads would after taking everything.
  static void clearQueues(CloudClient& client) {
    {
      std::lock_guard<std::mutex> guard(client.eventLock);
      client.eventQueue.clear();
      client.eventQueueBytes = 0;
    }
    std::lock_guard<std::mutex> guard(client.fileRecordLock);
    client.fileRecordQueue.clear();
    client.fileRecordQueueBytes = 0;
  }

  // Passes the periodic thread has finished.
  static uint64_t periodicPasses(const CloudClient& client) { return client.periodicPasses.load(); }
};
