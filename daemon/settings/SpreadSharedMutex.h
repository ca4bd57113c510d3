#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <shared_mutex>  // std::shared_lock, which its users take it with

// A reader-writer lock for data that is read on every thread all the time and written rarely.
// Each reading thread takes a slot of its own (threads are spread over the slots round-robin),
// so readers on different threads do not fight over one cache line; a writer takes every slot.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock).
class SpreadSharedMutex {
public:
    void lock() {
        for (Slot& slot : slots_)
            pthread_rwlock_wrlock(&slot.lock);
    }
    void unlock() {
        for (Slot& slot : slots_)
            pthread_rwlock_unlock(&slot.lock);
    }
    void lock_shared() { pthread_rwlock_rdlock(&slots_[threadSlot()].lock); }
    void unlock_shared() { pthread_rwlock_unlock(&slots_[threadSlot()].lock); }

private:
    static constexpr size_t kSlots = 32;

    // Made and ended explicitly (std::shared_mutex leaves its lock without ending it): the
    // thread checker then knows a later lock at the same address, a database of a later test on
    // the stack, for a new one, and does not take the old one's lock order for its own.
    struct alignas(64) Slot {
        Slot() { pthread_rwlock_init(&lock, nullptr); }
        ~Slot() { pthread_rwlock_destroy(&lock); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        pthread_rwlock_t lock;
    };

    static size_t threadSlot() {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    Slot slots_[kSlots];
};
