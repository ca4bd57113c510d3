// The supervisor's side of the fanotify guard: the group it keeps open across its workers, so
// that a worker's death (a kill, a crash) lifts no mark and lets no open through.
//
// The supervisor opens the group before its first worker; every worker inherits it at its fork
// and takes it over (FanotifyAccessGuard::adopt) before it opens any file. When a worker ends,
// the supervisor denies the opens it had read and left unanswered (their descriptor numbers lie
// below the highest one the worker told it of), and until the next worker runs it reads the
// group itself: the opens it reads wait, each at most the answer bound, and those still waiting
// at the next fork are handed to that worker. A killed worker that does not end (a thread of it
// waits in the kernel, and its descriptors, the group's among them, stay open) is answered for the
// same way, and the next worker starts beside it.
//
// A stop does not wait for the kernel to drop the group, which a worker that lingers would keep:
// the supervisor lifts every mark of the group itself and answers every open still waiting.
//
// A worker that lives but does not serve (stopped, deadlocked, stuck in a disk wait) would hold
// its openers past the answer bound, which only its own monitor thread keeps: that thread beats
// a heartbeat in the page the two share every time round its loop, at least once a second. The
// supervisor looks at it while it waits for the worker; silent for a third of the answer bound,
// the worker is taken for stalled: the opens it read are denied at once, as a dead worker's
// are, it is killed, and the opens nobody read since its last beat are held for the next worker
// as if read at that beat, so none waits past the bound counted from then.
#pragma once

#include "protection/FanotifyAccessGuard.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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
  // In the supervisor right before the fork: the next worker's heartbeat is counted from now.
  void watchNextWorker();
  // In the supervisor once the worker is forked: the opens held are the worker's now.
  void handedOver();
  // True when the worker serves the group and its monitor has not beaten for the stall bound.
  bool workerStalled() const;
  // Longest a serving worker's monitor may stay silent before it is taken for stalled.
  std::chrono::milliseconds stallBound() const { return answerBound_ / 3; }
  // Before the stalled worker is killed: denies the opens it read (see denyOrphans), and has
  // the opens still unread counted from its last beat. Returns how many were denied.
  std::size_t takeOverFromStalled();
  // Once a worker has ended, or was killed and lingers, and before this process reads the group
  // again: the opens it never read are counted from its last beat, not from when they are read
  // here (the supervisor may have waited a while for the worker's end).
  void workerGone();
  // After a worker ended: denies every open it read and left unanswered. Returns how many.
  std::size_t denyOrphans();
  // Serves the group while no worker does, for `period` or until `wakeFd` (when not -1) is
  // readable: the opens read are held, and denied once they have waited the answer bound.
  void serveFor(std::chrono::milliseconds period, int wakeFd = -1);
  // For a stop, once no worker serves: removes every mark of the group, of file systems, mounts
  // and files alike, whichever worker placed them. False when the kernel refused a removal.
  bool liftMarks();
  // For a stop, once the marks are lifted: answers `response` to every open still waiting, those
  // the last worker read and left (by number), those held here, and those nobody read yet.
  // Returns how many.
  std::size_t answerAll(uint32_t response);
  // Opens denied so far because they waited the bound here.
  uint64_t deniedOverdue() const { return deniedOverdue_; }

 private:
  void denyOverdue(std::chrono::steady_clock::time_point now);
  // The sweep by number of denyOrphans, with the given answer.
  std::size_t answerOrphans(uint32_t response);
  // Reads what the group gives at once, the opens held stamped with `readAtNs`; false when
  // nothing was there.
  bool readPending(std::vector<char>& buffer, int64_t readAtNs);

  const std::chrono::milliseconds answerBound_;
  FanotifyHandover handover_;
  // One shared page: the worker writes, the supervisor reads after the worker's end and hands
  // it to the next worker.
  struct Shared {
    std::atomic<int> highestEventFd{-1};
    std::atomic<bool> marked{false};
    std::atomic<int64_t> heartbeatNs{0};
  };
  Shared* shared_ = nullptr;
  std::size_t holdCap_ = 0;
  uint64_t deniedOverdue_ = 0;
  // Set when a worker stalled or ended: what the group holds unread at the next serveFor is
  // stamped with it (the worker's last beat) instead of the time it is read.
  int64_t unreadSinceNs_ = 0;
};
