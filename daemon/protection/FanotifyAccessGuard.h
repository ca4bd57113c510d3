// The on-access guard over fanotify, for machines without the kernel modules. One "monitor"
// thread owns the fanotify descriptor, keeps a filesystem mark on every ext4, ext3, xfs and btrfs
// file system (so an open through any mount of it, in any mount namespace, raises an event), reads
// the events and queues those worth vetting; four "guard_%d" workers call the verdict function
// and answer, and what a verdict leaves for after its answer runs on "guard_after" (see
// AfterAnswerWork). Opens are marked as permission events, so a denied open fails with EPERM in the
// opener; files closed after writing are vetted after the fact and handed to the file-change
// dispatcher. Where the kernel refuses a filesystem mark, the mount is marked instead; so is every
// mount of a daemon that runs in a mount or pid namespace of its own (a container's) and was not
// confined to some mounts: a filesystem mark would reach past its namespace, to the whole machine.
//
// The verdict reads the file through the event's own descriptor: the name is looked up only to
// be shown, and a name that does not lead to the opened file in this daemon's view (a deleted or
// unnamed file, a name too long to give, a mount of another namespace, a way a user's FUSE mount
// now covers) is shown as unverified. Neither that look nor the marks' mount points ever enter a
// FUSE file system a user serves: nothing on these threads waits on a user's server.
//
// A file answered allow is remembered by device and inode together with its size and times, and
// opened again unchanged it is let through at once. It also gets an ignore mark on its inode, so
// its next opens raise no event at all; the kernel drops that mark's ignore mask when the file is
// modified, a close after writing drops it, and a file open for writing when it is answered gets
// none, so a changed file is vetted again.
//
// While the guard is paused each mark also carries an ignore mask over its own mask, so the
// kernel raises no event at all and openers do not wait on the monitor for an answer that would
// always be allow. Where the kernel refuses that mask, events still come and are allowed.
//
// An opener waits until its event is answered, so every permission event is answered exactly
// once, whatever happens to it, and the monitor thread never waits on anything that another
// thread may hold across a file open (the daemon's own opens, and its supervisor's, are answered
// by the monitor). No open is let through unscanned while the guard vets: openers wait for a
// worker however many there are, and only when the descriptors for holding them run out is an
// open denied. No opener waits for good either: an open not answered within the answer bound is
// denied (its scan goes on; what it finds is acted on as usual).
//
// Under the supervisor the fanotify group outlives the workers: the supervisor opens it before
// the first worker and each worker takes it over at its start (see FanotifyGroupKeeper), so the
// marks stay while a worker dies and the next one starts. What the dead worker read and left
// unanswered is denied by the supervisor; opens raised meanwhile wait for the next worker, which
// holds them until its signatures are in service, each within the answer bound. The monitor
// thread beats a heartbeat the supervisor watches (FanotifyHandover::heartbeatNs), so a worker
// that lives but no longer serves (stopped, deadlocked) is replaced within the bound as well. The first worker
// of a group that carries no marks yet places them only once its signatures are in service: until
// then no open is watched, as before the daemon ran, and none waits for the signatures.
#pragma once

#include "protection/AfterAnswerWork.h"
#include "protection/CleanFileState.h"
#include "protection/OnAccessGuardBase.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileChangeDispatcher;

// Longest an opener waits for the guard's answer, however busy the guard is and across a worker's
// restart; an open not answered by then is denied.
constexpr std::chrono::seconds kGuardAnswerBound{30};
// Under a supervisor, the monitor thread beats at least this often while it serves the group.
constexpr std::chrono::milliseconds kGuardHeartbeatPeriod{1000};
// Most events one read of the fanotify descriptor gives (its buffer over the smallest event).
constexpr std::size_t kFanotifyEventsPerRead = 98304 / 24;
// The most that the lines a change of the mount table brings add to the log in a second: any
// user can mount and unmount a FUSE file system of their own as fast as they like.
constexpr std::size_t kMountChangeLineBytesPerSecond = 1024;

// fanotify_mark(2) as the guard calls it; a test may stand in for the kernel's answer.
using FanotifyMarkCall = std::function<int(int fanotifyFd, unsigned flags, uint64_t mask, int dirFd, const char* path)>;

struct FanotifyGuardOptions {
  // The mount table the marks follow; it is also polled for mount changes.
  std::string mountTable = "/proc/mounts";
  // Only mount points beginning with this text are marked (a test or a benchmark keeps the
  // guard on file systems of its own making); empty: every qualifying mount.
  std::string mountPrefix;
  // Most events held at once, each with an open descriptor; past it an open is denied. 0: the
  // descriptor limit less a reserve for the rest of the daemon.
  std::size_t pendingCap = 0;
  // The process-wide dispatcher when null.
  FileChangeDispatcher* dispatcher = nullptr;
  // fanotify_mark itself when empty.
  FanotifyMarkCall markCall;
  // Longest an opener waits for its answer; zero: kGuardAnswerBound.
  std::chrono::milliseconds answerBound{0};
};

// An open read from the group by the supervisor while no worker served it, held for the next
// worker: the event's descriptor (inherited by the worker) and when it was read (steady clock).
struct HeldOpen {
  int fd = -1;
  int32_t pid = 0;
  int64_t readAtNs = 0;
};

// What a worker takes over from its supervisor at its start.
struct FanotifyHandover {
  int groupFd = -1;
  bool permissionEvents = false;
  // Shared with the supervisor: the highest event descriptor number a worker was given, so that
  // the supervisor can answer what a dead worker left unanswered.
  std::atomic<int>* highestEventFd = nullptr;
  // Shared with the supervisor: set once a worker begins to place the guard's marks on the group.
  // Clear, the group watches nothing yet (no worker of this daemon run got that far), so the
  // worker holds no open for its signatures: it places the marks once they are in service. Null:
  // marks may be there.
  std::atomic<bool>* marked = nullptr;
  // Shared with the supervisor: the steady clock (ns) when the worker's monitor last went round
  // its loop, which it does at least once a second while it serves the group; 0 once it no
  // longer does. A worker silent too long is taken for stalled and replaced.
  std::atomic<int64_t>* heartbeatNs = nullptr;
  std::vector<HeldOpen> held;
};

// The mount points of the table whose type begins with "ext4", "ext3", "xfs" or "btrfs" (so
// "ext4dev" counts), in table order, limited to those beginning with `prefix`. Without a prefix,
// "/" alone when none qualifies or the table cannot be read; with one, nothing then.
std::vector<std::string> listWatchedMounts(const std::string& mountTable = "/proc/mounts",
                                           const std::string& prefix = std::string());

// The descriptor limit, raised first as far as this process may raise it (every opener held
// keeps a descriptor); 0 when it cannot be read.
std::size_t raisedDescriptorLimit();

// A fanotify group as the guard uses it (content class, unlimited queue and marks); -1 on failure.
// `permissionEvents` tells whether its opens can be blocked.
int initFanotifyGroup(bool& permissionEvents);

struct FanotifyGuardCounters {
  std::size_t pending = 0;
  std::size_t peakPending = 0;
  // Opens denied because no descriptor was left to hold them until a worker was free.
  uint64_t deniedOverCap = 0;
  // Closes after writing not vetted because the pending queue was full.
  uint64_t closedOverCap = 0;
  // Opens denied because they waited the answer bound, and closes after writing not vetted
  // for the same reason.
  uint64_t deniedOverdue = 0;
  uint64_t closedOverdue = 0;
  uint64_t answered = 0;
  // Ignore marks placed on files answered allow.
  uint64_t ignoreMarks = 0;
  // Opens let through at once because the file was answered allow before and is unchanged.
  uint64_t cleanHits = 0;
  // Work left by verdicts for after their answers, dropped because too much was waiting.
  uint64_t afterAnswerDropped = 0;
};

class FanotifyAccessGuard : public OnAccessGuardBase {
 public:
  // The process-wide guard; never destroyed, so its threads may run until the process ends.
  static FanotifyAccessGuard& instance();

  explicit FanotifyAccessGuard(FanotifyGuardOptions options = {});
  // Finalizes the guard when it is still initialized.
  ~FanotifyAccessGuard() override;
  FanotifyAccessGuard(const FanotifyAccessGuard&) = delete;
  FanotifyAccessGuard& operator=(const FanotifyAccessGuard&) = delete;

  // Keeps the marks on mounts whose point begins with `prefix` (empty: all); takes effect at
  // the next init.
  void confineTo(std::string prefix);

  // Takes over the group the supervisor keeps across workers, with the opens it held, and serves
  // it at once: every open to vet is held (each within the answer bound) until start() or
  // release(), and vetted only after release(). Called first thing in a worker, before it opens
  // any file. Nothing when the handover carries no group. A group not marked yet is left
  // unmarked until release(): nothing is held meanwhile.
  void adopt(const FanotifyHandover& handover);
  // Files are vetted from release() on (the service's first signatures are in service). A group
  // init makes carries no mark until then, so no open waits for them; opens the marks of an
  // adopted group raise meanwhile are held.
  void holdUntilReleased();
  // Ends the hold: the marks left for it are placed, and the opens held are vetted, or let
  // through when the guard is stopped.
  void release();
  // When the service chose another guard: lifts every mark of an adopted group and lets the
  // opens held through.
  void relinquish();
  bool adopted() const { return adopted_; }

  void init(AccessVerdictFn* verdictSlot) override;
  void start() override;
  void stop() override;
  // Ends the threads (answering allow whatever is still queued) and removes every mark.
  void finalize() override;
  // Also forgets every file answered allow and drops every ignore mark, so each file is vetted
  // again.
  void clearCleanPaths() override;

  FanotifyGuardCounters counters();
  // True once the monitor has set up fanotify and placed its first marks; false when set-up
  // failed. Waits at most `limit`.
  bool waitUntilReady(std::chrono::milliseconds limit);
  // Whether opens can be blocked (permission events) or are only seen.
  bool blocksOnOpen() const { return permissionEvents_; }
  std::vector<std::string> markedMounts();
  // The marked mounts that carry a mount mark because the kernel refused a filesystem mark.
  std::vector<std::string> mountMarkedMounts();

  // How the guard names an opened file: its path when that path leads to this very file, else
  // "(unverified) " and whatever the kernel gives for it (or its device and inode).
  static std::string nameOfOpenFile(int fd, const struct stat& opened);

 private:
  struct MarkedMount {
    std::string point;
    dev_t device = 0;
    // The mount the point led to when it was marked (see UserServedMounts.h).
    int mountId = -1;
    // A filesystem mark (else a mount mark); one filesystem mark serves every mount of it.
    bool filesystem = true;
    // What the mark asks for; the ignore mask, when placed, covers the same events.
    uint64_t mask = 0;
    bool ignoring = false;
    // The kernel refused the ignore mask here once (logged then, not again).
    bool ignoreRefused = false;
  };

  using Clock = std::chrono::steady_clock;

  struct PendingAccess {
    int fd = -1;
    int32_t kind = 0;
    int32_t pid = 0;
    bool permission = false;
    // Past it the opener is answered deny (a close after writing is left for the next open).
    Clock::time_point deadline;
    // The file as it was when its event was read, and the coarse clock just before.
    OpenedFileFacts identity;
    int64_t readAtNs = 0;
    struct stat status {};
    // Closed after writing: the name its seen record is still to be posted under (empty once
    // posted, and for an open).
    std::string writtenName;
  };

  int mark(unsigned flags, uint64_t mask, int dirFd, const char* path);
  // The mount point of a mark, reached for a mark call; once `placed`, only while it still leads
  // to the file system (or, for a mount mark, the mount) marked there. Invalid, with a log line,
  // otherwise.
  UniqueFd reachMountPoint(const MarkedMount& mount, bool placed);
  // mark() on the point of a placed mark; -1 when it cannot be reached.
  int markAt(const MarkedMount& mount, unsigned flags, uint64_t mask);
  unsigned markKind(const MarkedMount& mount) const;
  // Serves the group; placeMarks for a group init made that no hold keeps unmarked.
  void monitorThread(bool placeMarks);
  // The first marks, then the mount table is watched and the guard is ready.
  void placeFirstMarks();
  void setReadyState(int state);
  // Follows the mount table; `changed`: a change of it was signalled (else the first marks).
  void refreshFanotifyMarks(bool changed);
  // Holding marksMutex_: a line of the marks' work; bounded while a change of the mount table
  // brought it, else written as it comes (the first marks, start, stop, finalize).
  void marksLine(const char* kind, const char* level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void placeMark(const std::string& point);
  void removeMarks();
  // Holding marksMutex_: places or lifts the mark's ignore mask.
  void quietMount(MarkedMount& mount);
  void unquietMount(MarkedMount& mount);
  void readEvents(std::vector<char>& buffer);
  // Posts the seen record of a file closed after writing, whoever answers its event.
  void postWrittenSeen(PendingAccess& item);
  // Denies what waited past the answer bound, queued or with a worker; the next deadline.
  void expireOverdue();
  int pollTimeoutMs();
  // Tells the supervisor the monitor is going round its loop (0: it no longer serves).
  void beat(bool serving);
  void wakeMonitor();
  void noteHighestFd(int fd);
  // Holding queueMutex_: counts denials of the episode that lasts until the queue drains, and
  // gives the line to log now (empty: none due).
  std::string noteDenials(uint64_t overCap, uint64_t closedOverCap, uint64_t overdue, uint64_t closedOverdue);
  // Holding queueMutex_: the episode's total once the queue has drained (empty: none).
  std::string noteDrained();
  // Answers allow whatever is queued (the guard stopped while it held opens).
  void allowQueued();
  // Answers allow what the group still holds unread (a group shared with the supervisor
  // outlives this guard's marks, and nobody else reads it meanwhile).
  void allowUnread();
  void workerThread(int index);
  // Writes the answer of a permission event (reply), then closes its descriptor (answer).
  void reply(int fd, bool permission, uint32_t response);
  void answer(int fd, bool permission, uint32_t response);
  void enqueue(PendingAccess item);
  void rememberClean(const PendingAccess& item);
  // Lets the file's next opens through without an event until it changes; false, with no
  // mark left, when someone has it open for writing.
  bool ignoreOpens(int fd);
  void clearIgnoreMarks();
  bool isSupervisor(pid_t pid) const;

  const FanotifyGuardOptions options_;
  std::string mountPrefix_;
  std::size_t pendingCap_ = 0;
  // Null until init: an adopted guard reads events before the service has made it.
  std::atomic<FileChangeDispatcher*> dispatcher_{nullptr};

  int fanotifyFd_ = -1;
  // Wakes the monitor's poll when the guard is finalized.
  int wakeFd_ = -1;
  bool permissionEvents_ = false;
  // Filesystem marks reach every mount of a file system in every mount namespace: placed by a
  // daemon of the machine's own mount and pid namespaces, or by one confined to mounts it was
  // given.
  bool filesystemMarks_ = true;
  uint64_t markMask_ = 0;
  std::atomic<uint8_t> stopFlag_{0};
  // The process that started this one and restarts it (same program), or -1.
  pid_t supervisor_ = -1;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<PendingAccess> queue_;
  std::size_t peakPending_ = 0;
  uint64_t deniedOverCap_ = 0;
  uint64_t closedOverCap_ = 0;
  uint64_t deniedOverdue_ = 0;
  uint64_t closedOverdue_ = 0;
  // Denials since the queue last was empty, logged at the first, then once a period, and in
  // total when it drains.
  struct DenialEpisode {
    uint64_t overCap = 0, closedOverCap = 0, overdue = 0, closedOverdue = 0;
    bool open = false;
    Clock::time_point lastLog{};
  } episode_;
  // Permission events with a worker, so that one past its deadline can be answered meanwhile;
  // `answered` then tells the worker to only close it.
  struct InFlight {
    int fd = -1;
    Clock::time_point deadline;
    bool answered = false;
  };
  std::vector<InFlight> inFlight_;
  std::chrono::milliseconds answerBound_{0};
  // Workers take nothing while set; the monitor queues every open to vet, paused or not, while
  // heldOver_ is set (an adopted group's marks were left live by the previous worker).
  std::atomic<bool> holding_{false};
  std::atomic<bool> heldOver_{false};
  bool adopted_ = false;
  // An adopted group that carried no marks: they are placed at release(), not at init.
  std::atomic<bool> marksDeferred_{false};
  std::atomic<bool>* groupMarked_ = nullptr;
  std::atomic<int>* highestEventFd_ = nullptr;
  std::atomic<int64_t>* heartbeat_ = nullptr;
  // The mount table's descriptor, polled for mount changes once the marks are placed.
  std::atomic<int> mountsFd_{-1};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> ignoreMarks_{0};
  std::atomic<uint64_t> cleanHits_{0};
  std::atomic<std::size_t> liveIgnoreMarks_{0};
  AfterAnswerWork afterAnswer_;

  CleanFileState cleanFiles_;

  std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  // 0 setting up, 1 ready, -1 failed.
  int readyState_ = 0;

  // Touched by the monitor thread, by start and stop (the ignore masks; the paused flag
  // changes under it too, so a mount marked meanwhile gets the mask that matches the flag),
  // and by finalize once the monitor has ended.
  std::mutex marksMutex_;
  std::vector<MarkedMount> markedMounts_;
  // Set while a refresh that a change of the mount table brought runs; its lines, and the
  // change's own, go through mountChangeLines_.
  bool changeRefresh_ = false;
  BoundedLines mountChangeLines_{kMountChangeLineBytesPerSecond};

  std::vector<std::thread> workers_;
  std::thread monitor_;
};
