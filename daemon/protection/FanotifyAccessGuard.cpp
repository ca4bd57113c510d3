#include "protection/FanotifyAccessGuard.h"

#include "foundation/Log.h"
#include "foundation/OpenForWriting.h"
#include "foundation/UserLines.h"
#include "foundation/VerifiedPath.h"
#include "foundation/ThreadName.h"
#include "protection/FileChangeDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
constexpr std::size_t kReadBufferSize = 98304;
constexpr int kWorkers = 4;
// Each ignore mark keeps its inode in memory; past this many they are all dropped together.
constexpr std::size_t kIgnoreMarkLimit = 16384;
// Descriptors kept for the rest of the daemon (databases, sockets, scans) however many opens
// wait for a worker.
constexpr std::size_t kDescriptorReserve = 1024;

// Every waiting opener holds a descriptor here until it is answered, so the limit is raised as
// far as the machine lets this process raise it.
std::size_t capFromDescriptorLimit() {
  const std::size_t total = raisedDescriptorLimit();
  if (total == 0) return 256;
  return total > 2 * kDescriptorReserve ? total - kDescriptorReserve : std::max<std::size_t>(32, total / 2);
}

// The parent of a process from /proc (not a watched file system, so reading it never waits on
// the guard); -1 when unknown.
pid_t parentOf(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  // "pid (comm) state ppid ...": the name may hold anything, so look after its last ')'.
  const char* close = std::strrchr(text, ')');
  int parent = -1;
  char state = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// No program the daemon starts gets a process group of its own, so up to its exec (and after,
// as none of them moves) it is in the daemon's group. An opener in another group that leads
// none is no helper of ours: one system call spares reading its /proc entry for every open.
bool spawnedByDaemon(pid_t pid, pid_t self) {
  const pid_t group = getpgid(pid);
  // A group outside this pid namespace reads as 0 here, and is then no group of ours either.
  if (group >= 0 && group != pid && group != getpgrp()) return false;
  return parentOf(pid) == self;
}

// The daemon's parent when it runs the same program (the supervisor that restarts it), else -1.
pid_t supervisorOfThisProcess() {
  const pid_t parent = getppid();
  // The cached status of each program: whatever the parent runs, from wherever, nothing is asked
  // of the file system it lies on.
  const auto programOf = [](const std::string& link, struct statx& program) {
    return statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &program) == 0;
  };
  struct statx own {
  }, theirs{};
  if (parent <= 1 || !programOf("/proc/self/exe", own) ||
      !programOf("/proc/" + std::to_string(parent) + "/exe", theirs) || own.stx_dev_major != theirs.stx_dev_major ||
      own.stx_dev_minor != theirs.stx_dev_minor || own.stx_ino != theirs.stx_ino)
    return -1;
  return parent;
}

// A file open for writing anywhere: a read lease is refused then. Such a file may change
// without any event (through a shared mapping), so its opens are not let past the guard.
int64_t coarseNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel gives the machine's first namespaces fixed numbers; a namespace made later gets a
// number from a range above them.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
constexpr ino_t kInitialMountNamespace = 0xEFFFFFF8U;

bool sameNamespace(const char* one, const char* other) {
  struct stat first {
  }, second{};
  return stat(one, &first) == 0 && stat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Where a filesystem mark would reach no further than the daemon's own machine: in a pid
// namespace of its own, process 1 is that namespace's first process, whose mount namespace says
// nothing of the machine's. Empty when the daemon runs in the machine's own namespaces, else the
// kind of the namespace it has to itself.
const char* namespaceOfItsOwn() {
  struct stat pid {
  }, mounts{};
  if (stat("/proc/self/ns/pid", &pid) != 0 || pid.st_ino != kInitialPidNamespace) return "pid";
  // Kernels that number the first mount namespace say so at once; on the others process 1,
  // the machine's own in this pid namespace, is looked at.
  if (stat("/proc/self/ns/mnt", &mounts) == 0 && mounts.st_ino == kInitialMountNamespace) return "";
  return sameNamespace("/proc/self/ns/mnt", "/proc/1/ns/mnt") ? "" : "mount";
}

// This process's descriptor folder, opened once; a child forked after that gets -1, since the
// descriptor names its parent's folder.
int descriptorFolder() {
  static const pid_t opener = getpid();
  static const int folder = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return getpid() == opener ? folder : -1;
}

// A file closed after writing that no name leads to any more: nothing can open it anew but
// through a descriptor link, and such an open is an open event of its own, vetted then. Its
// scan would only read bytes that are about to be freed.
bool deletedSinceWritten(const struct stat& status) { return status.st_nlink == 0; }

}  // namespace

std::size_t raisedDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

int initFanotifyGroup(bool& permissionEvents) {
  int fd = fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE);
  permissionEvents = fd >= 0;
  // A kernel without permission events: the guard only sees the opens.
  if (fd < 0 && errno == EINVAL) fd = fanotify_init(kInitFlags & ~FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE);
  return fd;
}

std::string FanotifyAccessGuard::nameOfOpenFile(int fd, const struct stat& opened) {
  // One byte more than any name the kernel gives: a full buffer means the name was cut. On
  // the stack: every event asks, and a zeroed heap page each time was a sixth of the cost.
  char buffer[PATH_MAX + 1];
  char link[24];
  std::snprintf(link, sizeof link, "%d", fd);
  // Through a descriptor of this process's descriptor folder: the walk from the root to it
  // was most of the cost of each name.
  const int folder = descriptorFolder();
  const ssize_t length = folder >= 0 ? readlinkat(folder, link, buffer, sizeof buffer)
                                     : readlink(("/proc/self/fd/" + std::string(link)).c_str(), buffer, sizeof buffer);
  std::string name;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer)
    name.assign(buffer, static_cast<std::size_t>(length));
  // Never checked by a walk that could enter another's file system: anybody may have mounted a
  // FUSE file system of their own over a folder of the name since the file was opened, and a look
  // inside it would hold this thread (and every open behind it) until their server answered.
  if (!name.empty() && name[0] == '/' && opened.st_nlink > 0 && pathLeadsTo(name, opened.st_dev, opened.st_ino))
    return name;
  // Not a name of this file here: reports and exclusions must not take it for one, and an
  // action by it would reach another file.
  if (!name.empty()) return "(unverified) " + name;
  char text[96];
  std::snprintf(text, sizeof text, "(unverified) device %u:%u inode %" PRIu64, major(opened.st_dev),
                minor(opened.st_dev), static_cast<uint64_t>(opened.st_ino));
  return text;
}

FanotifyAccessGuard& FanotifyAccessGuard::instance() {
  static FanotifyAccessGuard* guard = new FanotifyAccessGuard();
  return *guard;
}

FanotifyAccessGuard::FanotifyAccessGuard(FanotifyGuardOptions options)
    : options_(std::move(options)), mountPrefix_(options_.mountPrefix) {}

FanotifyAccessGuard::~FanotifyAccessGuard() {
  if (initialized()) finalize();
}

void FanotifyAccessGuard::confineTo(std::string prefix) { mountPrefix_ = std::move(prefix); }

void FanotifyAccessGuard::adopt(const FanotifyHandover& handover) {
  if (handover.groupFd < 0 || adopted_ || initialized()) return;
  adopted_ = true;
  fanotifyFd_ = handover.groupFd;
  permissionEvents_ = handover.permissionEvents;
  highestEventFd_ = handover.highestEventFd;
  groupMarked_ = handover.marked;
  heartbeat_ = handover.heartbeatNs;
  // Unmarked, the group raises nothing to hold: it is marked once the signatures are in service.
  const bool unmarked = groupMarked_ != nullptr && !groupMarked_->load();
  marksDeferred_.store(unmarked);
  pendingCap_ = options_.pendingCap != 0 ? options_.pendingCap : capFromDescriptorLimit();
  answerBound_ = options_.answerBound.count() > 0 ? options_.answerBound : kGuardAnswerBound;
  supervisor_ = supervisorOfThisProcess();
  stopFlag_.store(0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(readyMutex_);
    readyState_ = 0;
  }
  // What the previous worker answered clean is vetted again: these signatures may differ.
  clearIgnoreMarks();
  holding_.store(true);
  heldOver_.store(!unmarked);
  std::size_t held = 0;
  {
    std::lock_guard lock(queueMutex_);
    for (const HeldOpen& open : handover.held) {
      PendingAccess item;
      item.fd = open.fd;
      item.pid = open.pid;
      item.permission = true;
      item.deadline = Clock::time_point(std::chrono::nanoseconds(open.readAtNs)) + answerBound_;
      item.readAtNs = coarseNowNs();
      noteHighestFd(open.fd);
      if (fstat(open.fd, &item.status) != 0 || !S_ISREG(item.status.st_mode)) {
        answer(open.fd, true, FAN_ALLOW);
        continue;
      }
      item.identity = OpenedFileFacts::of(item.status);
      queue_.push_back(std::move(item));
      ++held;
    }
  }
  if (unmarked)
    std::fprintf(stderr,
                 "%s | INFO  | Guard took over the fanotify group its supervisor kept, not marked yet: files are "
                 "vetted once the signatures are in service\n",
                 logTimestamp());
  else
    std::fprintf(stderr,
                 "%s | INFO  | Guard took over the fanotify group its supervisor kept (%zu opens held for it), "
                 "opens wait for this worker\n",
                 logTimestamp(), held);
  monitor_ = std::thread([this] { monitorThread(false); });
  setThreadName(monitor_.native_handle(), "monitor");
}

void FanotifyAccessGuard::init(AccessVerdictFn* verdictSlot) {
  if (initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard already initialized, call Stop first.\n", logTimestamp());
    return;
  }
  std::fprintf(stderr, "%s | INFO  | Going to start guard...\n", logTimestamp());
  if (!mountPrefix_.empty())
    std::fprintf(stderr, "%s | INFO  | Guard confined to mounts under %s\n", logTimestamp(), mountPrefix_.c_str());
  const char* ownNamespace = mountPrefix_.empty() ? namespaceOfItsOwn() : "";
  filesystemMarks_ = *ownNamespace == '\0';
  if (!filesystemMarks_)
    std::fprintf(stderr, "%s | INFO  | Guard runs in a %s namespace of its own: only its mounts are marked\n",
                 logTimestamp(), ownNamespace);
  if (!adopted_) {
    pendingCap_ = options_.pendingCap != 0 ? options_.pendingCap : capFromDescriptorLimit();
    answerBound_ = options_.answerBound.count() > 0 ? options_.answerBound : kGuardAnswerBound;
    supervisor_ = supervisorOfThisProcess();
  }
  // Made here, before any mark exists: building them opens files (the hash cache's database),
  // and an open on a marked mount made by the monitor thread would wait for the monitor. (An
  // adopted guard's monitor lets this process's opens through meanwhile.)
  dispatcher_ = options_.dispatcher ? options_.dispatcher : &FileChangeDispatcher::instance();
  setVerdictSlot(verdictSlot);
  if (!adopted_) {
    stopFlag_.store(0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(readyMutex_);
    readyState_ = 0;
  }
  std::fprintf(stderr, "%s | INFO  | Starting scanner threads...\n", logTimestamp());
  afterAnswer_.start();
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([this, i] { workerThread(i); });
    char name[16];
    std::snprintf(name, sizeof name, "guard_%d", i);
    setThreadName(workers_.back().native_handle(), name);
  }
  if (adopted_) {
    // The monitor already serves the group: the marks are placed here, over those the
    // previous worker left, or at release() on a group that has none yet.
    if (!marksDeferred_.load()) placeFirstMarks();
  } else {
    // Made here rather than on the monitor thread, so that release() finds it whenever it comes.
    fanotifyFd_ = initFanotifyGroup(permissionEvents_);
    std::fprintf(stderr, "%s | INFO  | Fanotify initialized. res=%d\n", logTimestamp(), fanotifyFd_);
    // Held for the signatures, the group stays unmarked until release(), as a worker's first
    // group does: an open it raised now would wait for them, where nothing holds the opens of
    // a daemon whose guard is not there yet.
    const bool placeMarks = !holding_.load();
    marksDeferred_.store(fanotifyFd_ >= 0 && !placeMarks);
    monitor_ = std::thread([this, placeMarks] { monitorThread(placeMarks); });
    setThreadName(monitor_.native_handle(), "monitor");
  }
  setInitialized(true);
}

void FanotifyAccessGuard::start() {
  if (!initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning...\n", logTimestamp());
    return;
  }
  std::lock_guard lock(marksMutex_);
  if (!paused()) return;
  std::fprintf(stderr, "%s | INFO  | Going to start Guard...\n", logTimestamp());
  // Files may have changed unseen while no event came: nothing answered before counts.
  cleanFiles_.clear();
  clearIgnoreMarks();
  // The masks go before the flag: an event raised in between is still allowed as a paused
  // guard's, so none meant for the active guard is missed.
  for (MarkedMount& mount : markedMounts_) unquietMount(mount);
  setPaused(false);
  heldOver_.store(false);
}

void FanotifyAccessGuard::stop() {
  if (!initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning...\n", logTimestamp());
    return;
  }
  std::lock_guard lock(marksMutex_);
  if (paused()) return;
  std::fprintf(stderr, "%s | INFO  | Going to stop Guard...\n", logTimestamp());
  // The flag first: what is already queued, and mounts that refuse the mask, are let through
  // by the monitor.
  setPaused(true);
  heldOver_.store(false);
  for (MarkedMount& mount : markedMounts_) quietMount(mount);
  // Opens held for the first signatures would wait for nothing now.
  if (holding_.load()) allowQueued();
}

void FanotifyAccessGuard::finalize() {
  if (!initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning...\n", logTimestamp());
    return;
  }
  {
    std::lock_guard lock(queueMutex_);
    stopFlag_.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  queueReady_.notify_all();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  afterAnswer_.stop();
  if (monitor_.joinable()) monitor_.join();
  // Anything still queued was read from fanotify and waits for its answer.
  allowQueued();
  if (adopted_ && fanotifyFd_ >= 0) allowUnread();
  if (fanotifyFd_ >= 0) {
    // The kernel lets through every event it still holds for this descriptor (unless the
    // supervisor holds the group too).
    close(fanotifyFd_);
    fanotifyFd_ = -1;
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  cleanFiles_.clear();
  liveIgnoreMarks_.store(0);
  holding_.store(false);
  heldOver_.store(false);
  marksDeferred_.store(false);
  adopted_ = false;
  setPaused(true);
  setInitialized(false);
  std::fprintf(stderr, "%s | INFO  | Guard finalized\n", logTimestamp());
}

FanotifyGuardCounters FanotifyAccessGuard::counters() {
  FanotifyGuardCounters counters;
  std::lock_guard lock(queueMutex_);
  counters.pending = queue_.size();
  counters.peakPending = peakPending_;
  counters.deniedOverCap = deniedOverCap_;
  counters.closedOverCap = closedOverCap_;
  counters.deniedOverdue = deniedOverdue_;
  counters.closedOverdue = closedOverdue_;
  counters.answered = answered_.load();
  counters.ignoreMarks = ignoreMarks_.load();
  counters.cleanHits = cleanHits_.load();
  counters.afterAnswerDropped = afterAnswer_.dropped();
  return counters;
}

bool FanotifyAccessGuard::waitUntilReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(readyMutex_);
  readyChanged_.wait_for(lock, limit, [this] { return readyState_ != 0; });
  return readyState_ == 1;
}

void FanotifyAccessGuard::clearCleanPaths() {
  OnAccessGuardBase::clearCleanPaths();
  cleanFiles_.clear();
  clearIgnoreMarks();
}

void FanotifyAccessGuard::clearIgnoreMarks() {
  // A flush without FAN_MARK_MOUNT or FAN_MARK_FILESYSTEM takes the marks of files only; the
  // marks of the file systems and mounts stay.
  if (fanotifyFd_ >= 0 && fanotify_mark(fanotifyFd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) == 0)
    liveIgnoreMarks_.store(0);
}

bool FanotifyAccessGuard::ignoreOpens(int fd) {
  // Without FAN_MARK_IGNORED_SURV_MODIFY: the first modification of the file ends it.
  const uint64_t opens = permissionEvents_ ? FAN_OPEN_PERM | FAN_OPEN : FAN_OPEN;
  const bool marked = fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, opens, fd, nullptr) == 0;
  // Placed before the look at writers: a writer that opens from here on is not seen (its open
  // raises no event), but one that opened before is.
  if (openForWritingAnywhere(fd)) {
    if (marked) fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, opens, fd, nullptr);
    return false;
  }
  if (!marked) return true;
  ++ignoreMarks_;
  if (liveIgnoreMarks_.fetch_add(1) + 1 >= kIgnoreMarkLimit) clearIgnoreMarks();
  return true;
}

void FanotifyAccessGuard::rememberClean(const PendingAccess& item) {
  // Nothing is kept of an answer given while someone has the file open for writing: a shared
  // writable mapping keeps it so until unmapped, and its pages already written to take more
  // writes with no new size or time. A mapping made later writes its first byte of each page
  // through a fault, which gives the file a new modification time.
  if (!ignoreOpens(item.fd)) return;
  // The identity is the one read before the scan: a change made during it shows at the next
  // open as a different size or time. Unless the file was changed within the clock tick it
  // was looked at in: a write in that same tick could leave its times as they were.
  const OpenedFileFacts& facts = item.identity;
  if (facts.modifiedNs < item.readAtNs && facts.changedNs < item.readAtNs && !cleanFiles_.add(facts))
    clearIgnoreMarks();
}

void FanotifyAccessGuard::reply(int fd, bool permission, uint32_t response) {
  if (permission) {
    // Counted before the opener can go on, so whoever sees the open answered sees it counted.
    ++answered_;
    fanotify_response reply{fd, response};
    (void)!write(fanotifyFd_, &reply, sizeof reply);
  }
}

void FanotifyAccessGuard::answer(int fd, bool permission, uint32_t response) {
  reply(fd, permission, response);
  close(fd);
}

bool FanotifyAccessGuard::isSupervisor(pid_t pid) const {
  // Checked against the parent now: once the supervisor is gone its number may be anybody's.
  return supervisor_ > 0 && pid == supervisor_ && getppid() == supervisor_;
}

void FanotifyAccessGuard::setReadyState(int state) {
  {
    std::lock_guard lock(readyMutex_);
    readyState_ = state;
  }
  readyChanged_.notify_all();
}

void FanotifyAccessGuard::placeFirstMarks() {
  markMask_ = (permissionEvents_ ? FAN_OPEN_PERM : FAN_OPEN) | FAN_CLOSE_WRITE;
  // Told before the first mark: a worker that dies midway leaves the next one holding opens.
  if (groupMarked_ != nullptr) groupMarked_->store(true);
  refreshFanotifyMarks(false);
  if (permissionEvents_)
    std::fprintf(stderr, "%s | INFO  | Guard blocks detected files on open (%zu mounts marked)\n", logTimestamp(),
                 markedMounts().size());
  else
    std::fprintf(stderr, "%s | ERROR | Fanotify permission events unavailable, the guard only detects\n",
                 logTimestamp());
  mountsFd_.store(open(options_.mountTable.c_str(), O_RDONLY | O_CLOEXEC));
  wakeMonitor();
  setReadyState(1);
}

void FanotifyAccessGuard::wakeMonitor() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void FanotifyAccessGuard::monitorThread(bool placeMarks) {
  if (!adopted_) {
    if (fanotifyFd_ < 0) {
      std::fprintf(stderr, "%s | ERROR | Fanotify Initialize failed! signal scanner threads to cleanup...\n",
                   logTimestamp());
      {
        std::lock_guard lock(queueMutex_);
        stopFlag_.store(1);
      }
      queueReady_.notify_all();
      setReadyState(-1);
      return;
    }
    if (placeMarks) placeFirstMarks();
  }

  std::vector<char> buffer(kReadBufferSize);
  for (;;) {
    if (stopFlag_.load() != 0) {
      std::fprintf(stderr, "%s | ERROR | Terminate monitor thread because of getting cleanup signal.\n",
                   logTimestamp());
      break;
    }
    beat(true);
    const int mountsFd = mountsFd_.load();
    pollfd watched[3] = {{mountsFd, POLLPRI | POLLERR, 0}, {fanotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Wakes for the next deadline too: an opener never waits past the answer bound.
    const int ready = poll(watched, 3, pollTimeoutMs());
    if (ready < 0) {
      std::fprintf(stderr, "%s | ERROR | Monitor poll error read=%d\n", logTimestamp(), ready);
      if (errno == EINTR) continue;
    }
    if (stopFlag_.load() != 0) continue;
    if ((watched[2].revents & POLLIN) != 0) {
      uint64_t wakes = 0;
      (void)!read(wakeFd_, &wakes, sizeof wakes);
    }
    if (mountsFd >= 0 && (watched[0].revents & POLLERR) != 0) {
      // Said at most once a second, with the count of the changes since: any user mounts and
      // unmounts as often as they like. The marks follow every change.
      mountChangeLines_.write("mount change", "INFO ", "Possibly new (un)mounts, going to hanlde them.\n");
      refreshFanotifyMarks(true);
    }
    if ((watched[1].revents & POLLIN) != 0) readEvents(buffer);
    expireOverdue();
  }

  beat(false);
  removeMarks();
  // The descriptor stays open until finalize has answered what the workers left.
  if (const int mountsFd = mountsFd_.exchange(-1); mountsFd >= 0) close(mountsFd);
  std::fprintf(stderr, "%s | INFO  | Terminating monitor thread...\n", logTimestamp());
}

void FanotifyAccessGuard::readEvents(std::vector<char>& buffer) {
  // Each event read comes with a descriptor: no more are taken than may still be held.
  std::size_t room = 0;
  {
    std::lock_guard lock(queueMutex_);
    room = queue_.size() < pendingCap_ ? pendingCap_ - queue_.size() : 0;
  }
  const std::size_t wanted =
      std::clamp(room * sizeof(fanotify_event_metadata), sizeof(fanotify_event_metadata), buffer.size());
  const ssize_t length = read(fanotifyFd_, buffer.data(), wanted);
  if (length <= 0) {
    // Out of descriptors: the kernel denies the event it could not hand over.
    if (errno == EAGAIN || errno == EMFILE || errno == ENFILE)
      std::fprintf(stderr, "%s | ERROR | Read error len=%zd\n", logTimestamp(), length);
    return;
  }
  const pid_t self = getpid();
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
  ssize_t remaining = length;
  int highest = -1;
  for (auto* look = event; FAN_EVENT_OK(look, remaining); look = FAN_EVENT_NEXT(look, remaining))
    highest = std::max(highest, look->fd);
  // Told before any of them is worked on: should this process die, its supervisor answers them.
  noteHighestFd(highest);
  remaining = length;
  for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
    if (event->vers != FANOTIFY_METADATA_VERSION) {
      std::fprintf(stderr, "%s | ERROR | Mismatch of metadata version. %d != %d\n", logTimestamp(), event->vers,
                   FANOTIFY_METADATA_VERSION);
      return;
    }
    if (event->fd < 0) continue;
    const bool permission = (event->mask & FAN_OPEN_PERM) != 0;
    const bool closeWrite = (event->mask & FAN_CLOSE_WRITE) != 0;
    const bool open = permission || (event->mask & FAN_OPEN) != 0;
    // The daemon's own opens (its scans above all) and its supervisor's are let through here
    // and now: their thread may hold what a worker needs.
    // An adopted group's opens are held whatever the flag says until the service has said
    // whether the guard runs.
    if ((!open && !closeWrite) || (paused() && !heldOver_.load()) || event->pid == self || isSupervisor(event->pid)) {
      answer(event->fd, permission, FAN_ALLOW);
      continue;
    }
    PendingAccess item;
    item.fd = event->fd;
    item.pid = event->pid;
    item.permission = permission;
    item.deadline = Clock::now() + answerBound_;
    item.readAtNs = coarseNowNs();
    if (fstat(event->fd, &item.status) != 0) {
      std::fprintf(stderr, "%s | ERROR | Cannot look at an opened file (%d), let through\n", logTimestamp(), errno);
      answer(event->fd, permission, FAN_ALLOW);
      continue;
    }
    if (!S_ISREG(item.status.st_mode)) {
      answer(event->fd, permission, FAN_ALLOW);
      continue;
    }
    item.identity = OpenedFileFacts::of(item.status);
    if (closeWrite) {
      // Written: whatever was answered for it before no longer holds.
      cleanFiles_.remove(item.identity.device, item.identity.inode);
      if (!permission && deletedSinceWritten(item.status)) {
        // No name to tell the cache or the monitors of, nothing to scan.
        answer(event->fd, permission, FAN_ALLOW);
        continue;
      }
      fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK,
                    permissionEvents_ ? FAN_OPEN_PERM | FAN_OPEN : FAN_OPEN, event->fd, nullptr);
      // Not told before init (an adopted guard serves first): the close is vetted still.
      if (FileChangeDispatcher* dispatcher = dispatcher_.load()) {
        const FileEvent written{2, nameOfOpenFile(event->fd, item.status), event->pid};
        dispatcher->postChange(written);
        // Its seen record waits for a worker: deciding whether to post it reads the file, and
        // the first read after a write updates the access time, which every opener behind this
        // thread would wait for.
        item.writtenName = written.path;
      }
      item.kind = 2;
    } else if (cleanFiles_.holds(item.identity)) {
      ++cleanHits_;
      answer(event->fd, permission, FAN_ALLOW);
      continue;
    }
    if (spawnedByDaemon(event->pid, self)) {
      // A helper the daemon started, on its way to exec: it holds the guard's descriptor
      // until then, and must not wait on the workers (it would keep the marks alive if
      // the daemon died meanwhile).
      postWrittenSeen(item);
      answer(event->fd, permission, FAN_ALLOW);
      continue;
    }
    enqueue(std::move(item));
  }
}

void FanotifyAccessGuard::postWrittenSeen(PendingAccess& item) {
  if (item.writtenName.empty()) return;
  if (FileChangeDispatcher* dispatcher = dispatcher_.load())
    dispatcher->postWrittenFile({2, std::move(item.writtenName), item.pid}, item.fd);
  item.writtenName.clear();
}

void FanotifyAccessGuard::enqueue(PendingAccess item) {
  std::string line;
  {
    std::unique_lock lock(queueMutex_);
    if (queue_.size() < pendingCap_) {
      queue_.push_back(std::move(item));
      peakPending_ = std::max(peakPending_, queue_.size());
      lock.unlock();
      // One item wants one worker: waking them all only has the rest contend for the lock. It
      // is woken once the lock is free, not to find it still held and sleep on it again.
      queueReady_.notify_one();
      return;
    }
    // No descriptor left to hold it: an open is denied, never let through unscanned. A
    // close after writing already left the clean state, so the next open is vetted.
    const bool written = item.kind == 2;
    if (written)
      ++closedOverCap_;
    else
      ++deniedOverCap_;
    line = noteDenials(written ? 0 : 1, written ? 1 : 0, 0, 0);
  }
  postWrittenSeen(item);
  answer(item.fd, item.permission, item.kind == 2 ? FAN_ALLOW : FAN_DENY);
  if (!line.empty()) std::fprintf(stderr, "%s | ERROR | %s\n", logTimestamp(), line.c_str());
}

void FanotifyAccessGuard::workerThread(int index) {
  for (;;) {
    PendingAccess item;
    std::string drained;
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [this] { return stopFlag_.load() != 0 || (!holding_.load() && !queue_.empty()); });
      if (stopFlag_.load() != 0) {
        std::fprintf(stderr, "%s | INFO  | thread [%u] Got cleanup signal, terminating...\n", logTimestamp(),
                     static_cast<unsigned>(index));
        lock.unlock();
        std::fprintf(stderr, "%s | INFO  | @@@ thread [%u] Cleaning up things and exiting.\n", logTimestamp(),
                     static_cast<unsigned>(index));
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.permission) inFlight_.push_back({item.fd, item.deadline, false});
      if (queue_.empty()) drained = noteDrained();
    }
    if (!drained.empty()) std::fprintf(stderr, "%s | INFO  | %s\n", logTimestamp(), drained.c_str());
    uint32_t response = FAN_DENY;
    std::vector<std::function<void()>> afterAnswer;
    struct stat now {};
    if (item.kind == 2 && !item.permission && fstat(item.fd, &now) == 0 && deletedSinceWritten(now)) {
      // Deleted while it waited here: a file written and removed at once (a build's or an
      // installer's temporary file) is not read again for nothing.
      close(item.fd);
      continue;
    }
    if (hasVerdictSlot()) {
      const AccessEvent event{nameOfOpenFile(item.fd, item.status), item.kind, item.pid, item.fd, &afterAnswer};
      // The verdict reads from the start of the file, whoever read through the
      // descriptor before.
      lseek(item.fd, 0, SEEK_SET);
      if (verdictOf(event) == 0) {
        // Before the answer: a write by this opener must find the mark there to end it.
        rememberClean(item);
        response = FAN_ALLOW;
      } else {
        // Charged to the file's owner, who decides how many such files there are to open.
        logUserLine(static_cast<int32_t>(item.status.st_uid), "guard block", "INFO ",
                    "TIRN Guard is going to block access to (%s) from pid (%d)\n", cutLogText(event.path).c_str(),
                    item.pid);
      }
    }
    bool answeredMeanwhile = false;
    if (item.permission) {
      // Once out of the list the monitor can't answer it any more, so the reply below is
      // the only one, written while the descriptor is still open.
      std::lock_guard lock(queueMutex_);
      const auto entry = std::find_if(inFlight_.begin(), inFlight_.end(),
                                      [&item](const InFlight& each) { return each.fd == item.fd; });
      if (entry != inFlight_.end()) {
        answeredMeanwhile = entry->answered;
        inFlight_.erase(entry);
      }
    }
    if (!answeredMeanwhile) reply(item.fd, item.permission, response);
    afterAnswer_.post(afterAnswer);
    postWrittenSeen(item);
    close(item.fd);
  }
}
