// The supervisor's side of the fanotify guard: the group it keeps open across its workers, so
// that a worker's death (a kill, a crash) lifts no mark and lets no open through.
//
// The supervisor opens the group before its first worker; every worker inherits it at its fork
// and takes it over (FanotifyAccessGuard::adopt) before it opens any file. When a worker ends,
// the supervisor denies the opens it had read and left unanswered (their descriptor numbers lie
// below the highest one the worker told it of), and until the next worker runs it reads the
// group itself: the opens it reads wait, each at most the answer bound, and those still waiting
// at the next fork are handed to that worker. A clean stop ends the supervisor and its worker,
// and with the last descriptor the kernel drops the group, every mark with it.
#pragma once

#include "protection/FanotifyAccessGuard.h"

#include <atomic>
#include <chrono>
#include <cstddef>

class FanotifyGroupKeeper {
 public:
  explicit FanotifyGroupKeeper(std::chrono::milliseconds answerBound = kGuardAnswerBound);
  ~FanotifyGroupKeeper();
  FanotifyGroupKeeper(const FanotifyGroupKeeper&) = delete;
  FanotifyGroupKeeper& operator=(const FanotifyGroupKeeper&) = delete;

  // Opens the group the workers will share; false, with nothing kept, where fanotify is not
  // available (the worker's guard then makes a group of its own).
  bool open();
  bool kept() const { return handover_.groupFd >= 0; }
  // What the next worker takes over; read in the child right after the fork.
  const FanotifyHandover& handover() const { return handover_; }
  // In the supervisor once the worker is forked: the opens held are the worker's now.
  void handedOver();
  // After a worker ended: denies every open it read and left unanswered. Returns how many.
  std::size_t denyOrphans();
  // Serves the group while no worker does, for `period`: the opens read are held, and denied
  // once they have waited the answer bound.
  void serveFor(std::chrono::milliseconds period);
  // Opens denied so far because they waited the bound here.
  uint64_t deniedOverdue() const { return deniedOverdue_; }

 private:
  void denyOverdue(std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds answerBound_;
  FanotifyHandover handover_;
  // One shared page: the worker writes, the supervisor reads after the worker's end and hands
  // it to the next worker.
  struct Shared {
    std::atomic<int> highestEventFd{-1};
    std::atomic<bool> marked{false};
  };
  Shared* shared_ = nullptr;
  std::size_t holdCap_ = 0;
  uint64_t deniedOverdue_ = 0;
};
