// Work that verdicts leave for after their answers (a clean file's digests for the hash cache),
// run one item at a time on a thread of its own at the idle scheduling class. It never holds a
// guard worker from the next opener, and it never takes a processor from another opener's scan:
// the kernel preempts it for any ordinary thread and places woken threads on its processor as on
// an idle one (a low nice value measured far worse on back-to-back first opens). The locks such
// work takes are held for a few steps only, and a processor left idle by a thread waiting on one
// pulls the work back at once. Bounded, since on a busy machine it may wait
// long: past the bound new work is dropped and counted. Such work only spares later work (a
// dropped mark makes a later scan read the file again), so dropping it loses nothing else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class AfterAnswerWork {
 public:
  explicit AfterAnswerWork(std::size_t bound = 64) : bound_(bound) {}
  // Stops: work not begun yet is dropped (its owners, descriptors among them, are released).
  ~AfterAnswerWork() { stop(); }
  AfterAnswerWork(const AfterAnswerWork&) = delete;
  AfterAnswerWork& operator=(const AfterAnswerWork&) = delete;

  // Starts the thread (again after a stop).
  void start();
  // Takes every item of `work`, leaving it empty; while not started they are dropped.
  void post(std::vector<std::function<void()>>& work);
  // Waits for the item running, drops the rest and ends the thread.
  void stop();
  // Items dropped because the bound was reached (not those dropped by stop).
  uint64_t dropped();

 private:
  void run();

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = true;
  uint64_t dropped_ = 0;
  std::thread thread_;
};
