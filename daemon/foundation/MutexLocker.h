#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

// Holds a caller-owned pthread mutex for the lifetime of the object. With a non-empty lock
// name it describes the lock, the lock taken and the release on standard output (no line
// ends, so the messages run together); every lock of the daemon is taken without a name.
// The results of lock and unlock are not examined.
class MutexLocker {
 public:
  explicit MutexLocker(pthread_mutex_t* mutex, const std::string& lockName = std::string(),
                       const std::string& functionName = std::string(), int32_t processId = 0,
                       int32_t secondNumber = 0);
  ~MutexLocker();

  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  pthread_mutex_t* mutex_;
  std::string lockName_;
  std::string functionName_;
  int32_t processId_;
  int32_t secondNumber_;
};
