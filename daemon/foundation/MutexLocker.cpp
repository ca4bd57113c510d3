/*
 * Locks a pthread mutex on construction and unlocks it on destruction, printing messages when a
 * lock name was given. The mutex is only pointed to, so it must outlive the object.
 */
#include "foundation/MutexLocker.h"

#include <cstdio>

MutexLocker::MutexLocker(pthread_mutex_t* mutex, const std::string& lockName, const std::string& functionName,
                         int32_t processId, int32_t secondNumber)
    : mutex_(mutex),
      lockName_(lockName),
      functionName_(functionName),
      processId_(processId),
      secondNumber_(secondNumber) {
  if (!lockName_.empty())
    std::printf("[MutexLocker] Goint to lock %s mutex - function : %s - pid : %d - %d", lockName_.c_str(),
                functionName_.c_str(), processId_, secondNumber_);
  ::pthread_mutex_lock(mutex_);
  if (!lockName_.empty())
    std::printf("[MutexLocker] Locked %s mutex - function : %s - pid : %d - %d", lockName_.c_str(),
                functionName_.c_str(), processId_, secondNumber_);
}

MutexLocker::~MutexLocker() {
  ::pthread_mutex_unlock(mutex_);
  // Printed after the release, so another thread's "Locked" message can come out before this one.
  if (!lockName_.empty())
    std::printf("[MutexLocker] Unlocked %s mutex - function : %s - pid : %d - %d", lockName_.c_str(),
                functionName_.c_str(), processId_, secondNumber_);
}
