#pragma once

#include <atomic>
#include <cstddef>
#include <shared_mutex>

// A reader-writer lock for data that is read on every thread all the time and written rarely.
// Each reading thread takes a slot of its own (threads are spread over the slots round-robin),
// so readers on different threads do not fight over one cache line; a writer takes every slot.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock).
class SpreadSharedMutex {
 public:
  void lock() {
    for (Slot& slot : slots_) slot.mutex.lock();
  }
  void unlock() {
    for (Slot& slot : slots_) slot.mutex.unlock();
  }
  void lock_shared() { slots_[threadSlot()].mutex.lock_shared(); }
  void unlock_shared() { slots_[threadSlot()].mutex.unlock_shared(); }

 private:
  static constexpr size_t kSlots = 32;

  struct alignas(64) Slot {
    std::shared_mutex mutex;
  };

  static size_t threadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  Slot slots_[kSlots];
};
