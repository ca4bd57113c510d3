#include "protection/FanotifyAccessGuard.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ThreadName.h"
#include "protection/FileChangeDispatcher.h"

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
constexpr std::size_t kReadBufferSize = 98304;
constexpr int kWorkers = 4;
constexpr auto kOverCapLogPeriod = std::chrono::seconds(60);
// Each ignore mark keeps its inode in memory; past this many they are all dropped together.
constexpr std::size_t kIgnoreMarkLimit = 16384;

std::size_t capFromDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 256;
    return std::max<std::size_t>(32, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

bool startsWithBytes(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The parent of a process from /proc (not a watched file system, so reading it never waits on
// the guard); -1 when unknown.
pid_t parentOf(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything, so look after its last ')'.
    const char* close = std::strrchr(text, ')');
    int parent = -1;
    char state = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

bool spawnedByDaemon(pid_t pid, pid_t self)
{
    return parentOf(pid) == self;
}

}  // namespace

std::vector<std::string> listWatchedMounts(const std::string& mountTable, const std::string& prefix)
{
    std::vector<std::string> mounts;
    if (FILE* table = setmntent(mountTable.c_str(), "r")) {
        mntent entry{};
        char text[4096];
        while (getmntent_r(table, &entry, text, sizeof text) != nullptr) {
            const std::string type = entry.mnt_type;
            const std::string point = entry.mnt_dir;
            bool watched = false;
            for (const char* name : {"ext4", "ext3", "xfs", "btrfs"})
                watched = watched || startsWithBytes(type, name);
            if (watched && point.compare(0, prefix.size(), prefix) == 0)
                mounts.push_back(point);
        }
        endmntent(table);
    }
    if (mounts.empty())
        mounts.push_back("/");
    return mounts;
}

FanotifyAccessGuard& FanotifyAccessGuard::instance()
{
    static FanotifyAccessGuard* guard = new FanotifyAccessGuard();
    return *guard;
}

FanotifyAccessGuard::FanotifyAccessGuard(FanotifyGuardOptions options) : options_(std::move(options))
{
    pendingCap_ = options_.pendingCap != 0 ? options_.pendingCap : capFromDescriptorLimit();
}

FanotifyAccessGuard::~FanotifyAccessGuard()
{
    if (initialized())
        finalize();
}

void FanotifyAccessGuard::init(AccessVerdictFn* verdictSlot)
{
    if (initialized()) {
        std::fprintf(stderr, "%s | INFO  | Guard already initialized, call Stop first.\n", logTimestamp());
        return;
    }
    std::fprintf(stderr, "%s | INFO  | Going to start guard...\n", logTimestamp());
    // Made here, before any mark exists: building them opens files (the hash cache's database),
    // and an open on a marked mount made by the monitor thread would wait for the monitor.
    dispatcher_ = options_.dispatcher ? options_.dispatcher : &FileChangeDispatcher::instance();
    setVerdictSlot(verdictSlot);
    stopFlag_.store(0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(readyMutex_);
        readyState_ = 0;
    }
    std::fprintf(stderr, "%s | INFO  | Starting scanner threads...\n", logTimestamp());
    for (int i = 0; i < kWorkers; ++i) {
        workers_.emplace_back([this, i] { workerThread(i); });
        char name[16];
        std::snprintf(name, sizeof name, "guard_%d", i);
        setThreadName(workers_.back().native_handle(), name);
    }
    monitor_ = std::thread([this] { monitorThread(); });
    setThreadName(monitor_.native_handle(), "monitor");
    setInitialized(true);
}

void FanotifyAccessGuard::start()
{
    if (!initialized()) {
        std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning...\n", logTimestamp());
        return;
    }
    std::lock_guard lock(marksMutex_);
    if (!paused())
        return;
    std::fprintf(stderr, "%s | INFO  | Going to start Guard...\n", logTimestamp());
    // The masks go before the flag: an event raised in between is still allowed as a paused
    // guard's, so none meant for the active guard is missed.
    for (MarkedMount& mount : markedMounts_)
        unquietMount(mount);
    setPaused(false);
}

void FanotifyAccessGuard::stop()
{
    if (!initialized()) {
        std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning...\n", logTimestamp());
        return;
    }
    std::lock_guard lock(marksMutex_);
    if (paused())
        return;
    std::fprintf(stderr, "%s | INFO  | Going to stop Guard...\n", logTimestamp());
    // The flag first: what is already queued, and mounts that refuse the mask, are let through
    // by the monitor.
    setPaused(true);
    for (MarkedMount& mount : markedMounts_)
        quietMount(mount);
}

void FanotifyAccessGuard::finalize()
{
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
        if (worker.joinable())
            worker.join();
    workers_.clear();
    if (monitor_.joinable())
        monitor_.join();
    // Anything still queued was read from fanotify and waits for its answer.
    std::deque<PendingAccess> left;
    {
        std::lock_guard lock(queueMutex_);
        left.swap(queue_);
    }
    for (PendingAccess& item : left)
        answer(item.fd, item.permission, FAN_ALLOW);
    if (fanotifyFd_ >= 0) {
        // The kernel lets through every event it still holds for this descriptor.
        close(fanotifyFd_);
        fanotifyFd_ = -1;
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
    setPaused(true);
    setInitialized(false);
    std::fprintf(stderr, "%s | INFO  | Guard finalized\n", logTimestamp());
}

FanotifyGuardCounters FanotifyAccessGuard::counters()
{
    FanotifyGuardCounters counters;
    std::lock_guard lock(queueMutex_);
    counters.pending = queue_.size();
    counters.peakPending = peakPending_;
    counters.allowedOverCap = allowedOverCap_;
    counters.closedOverCap = closedOverCap_;
    counters.answered = answered_.load();
    counters.ignoreMarks = ignoreMarks_.load();
    return counters;
}

bool FanotifyAccessGuard::waitUntilReady(std::chrono::milliseconds limit)
{
    std::unique_lock lock(readyMutex_);
    readyChanged_.wait_for(lock, limit, [this] { return readyState_ != 0; });
    return readyState_ == 1;
}

std::vector<std::string> FanotifyAccessGuard::markedMounts()
{
    std::lock_guard lock(marksMutex_);
    std::vector<std::string> points;
    points.reserve(markedMounts_.size());
    for (const MarkedMount& mount : markedMounts_)
        points.push_back(mount.point);
    return points;
}

void FanotifyAccessGuard::quietMount(MarkedMount& mount)
{
    if (mount.ignoring)
        return;
    // Without SURV_MODIFY the first write anywhere on the mount would wipe the mask.
    if (fanotify_mark(fanotifyFd_,
                      FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
                      mount.mask, AT_FDCWD, mount.point.c_str()) == 0) {
        mount.ignoring = true;
        return;
    }
    const int error = errno;
    if (!mount.ignoreRefused) {
        mount.ignoreRefused = true;
        std::fprintf(stderr,
                     "%s | ERROR | Cannot quiet %s while the guard is stopped (%d), its events are allowed one by "
                     "one\n",
                     logTimestamp(), mount.point.c_str(), error);
    }
}

void FanotifyAccessGuard::unquietMount(MarkedMount& mount)
{
    if (!mount.ignoring)
        return;
    mount.ignoring = false;
    if (fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_MOUNT | FAN_MARK_IGNORED_MASK, mount.mask, AT_FDCWD,
                      mount.point.c_str()) != 0)
        std::fprintf(stderr, "%s | ERROR | Cannot unquiet %s (%d)\n", logTimestamp(), mount.point.c_str(), errno);
}

void FanotifyAccessGuard::clearCleanPaths()
{
    OnAccessGuardBase::clearCleanPaths();
    clearIgnoreMarks();
}

void FanotifyAccessGuard::clearIgnoreMarks()
{
    // A flush without FAN_MARK_MOUNT takes the marks of files only; the mount marks stay.
    if (fanotifyFd_ >= 0 && fanotify_mark(fanotifyFd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) == 0)
        liveIgnoreMarks_.store(0);
}

void FanotifyAccessGuard::ignoreOpens(int fd)
{
    // Without FAN_MARK_IGNORED_SURV_MODIFY: the first modification of the file ends it.
    const uint64_t opens = permissionEvents_ ? FAN_OPEN_PERM | FAN_OPEN : FAN_OPEN;
    if (fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, opens, fd, nullptr) != 0)
        return;
    ++ignoreMarks_;
    if (liveIgnoreMarks_.fetch_add(1) + 1 >= kIgnoreMarkLimit)
        clearIgnoreMarks();
}

void FanotifyAccessGuard::answer(int fd, bool permission, uint32_t response)
{
    if (permission) {
        fanotify_response reply{fd, response};
        (void)!write(fanotifyFd_, &reply, sizeof reply);
        ++answered_;
    }
    close(fd);
}

void FanotifyAccessGuard::monitorThread()
{
    auto setReady = [this](int state) {
        {
            std::lock_guard lock(readyMutex_);
            readyState_ = state;
        }
        readyChanged_.notify_all();
    };
    fanotifyFd_ = fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE);
    permissionEvents_ = fanotifyFd_ >= 0;
    if (fanotifyFd_ < 0 && errno == EINVAL)
        fanotifyFd_ = fanotify_init(kInitFlags & ~FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE);
    std::fprintf(stderr, "%s | INFO  | Fanotify initialized. res=%d\n", logTimestamp(), fanotifyFd_);
    if (fanotifyFd_ < 0) {
        std::fprintf(stderr, "%s | ERROR | Fanotify Initialize failed! signal scanner threads to cleanup...\n",
                     logTimestamp());
        {
            std::lock_guard lock(queueMutex_);
            stopFlag_.store(1);
        }
        queueReady_.notify_all();
        setReady(-1);
        return;
    }
    markMask_ = (permissionEvents_ ? FAN_OPEN_PERM : FAN_OPEN) | FAN_CLOSE_WRITE;
    refreshFanotifyMarks();
    if (permissionEvents_)
        std::fprintf(stderr, "%s | INFO  | Guard blocks detected files on open (%zu mounts marked)\n", logTimestamp(),
                     markedMounts().size());
    else
        std::fprintf(stderr, "%s | ERROR | Fanotify permission events unavailable, the guard only detects\n",
                     logTimestamp());
    const int mountsFd = open(options_.mountTable.c_str(), O_RDONLY | O_CLOEXEC);
    setReady(1);

    // The read buffer holds at most as many events as may wait in the queue: each event read
    // comes with an open descriptor, and together they stay well inside the descriptor limit.
    std::vector<char> buffer(std::min(kReadBufferSize, pendingCap_ * sizeof(fanotify_event_metadata)));
    for (;;) {
        if (stopFlag_.load() != 0) {
            std::fprintf(stderr, "%s | ERROR | Terminate monitor thread because of getting cleanup signal.\n",
                         logTimestamp());
            break;
        }
        pollfd watched[3] = {{mountsFd, POLLPRI | POLLERR, 0}, {fanotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = poll(watched, 3, -1);
        if (ready <= 0) {
            std::fprintf(stderr, "%s | ERROR | Monitor poll error read=%d\n", logTimestamp(), ready);
            if (errno == EINTR)
                continue;
        }
        if (stopFlag_.load() != 0)
            continue;
        if (mountsFd >= 0 && (watched[0].revents & POLLERR) != 0) {
            std::fprintf(stderr, "%s | INFO  | Possibly new (un)mounts, going to hanlde them.\n", logTimestamp());
            refreshFanotifyMarks();
        }
        if ((watched[1].revents & POLLIN) != 0)
            readEvents(buffer);
    }

    // Marks go one mount at a time: a flush of the group would also take the marks of mounts
    // that are still listed.
    {
        std::lock_guard lock(marksMutex_);
        for (auto mount = markedMounts_.begin(); mount != markedMounts_.end();) {
            const char* point = mount->point.c_str();
            std::fprintf(stderr, "%s | INFO  | Flushed %s\n", logTimestamp(), point);
            const int result =
                fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_MOUNT, mount->mask, AT_FDCWD, point);
            const int error = result == 0 ? 0 : errno;
            std::fprintf(stderr, "%s | INFO  | Flushed: %s %d,%d\n", logTimestamp(), point, result, error);
            // The ignore mask alone would keep the mark alive; it goes second so that no event
            // is raised in between with nobody left to answer it.
            unquietMount(*mount);
            mount = result == 0 ? markedMounts_.erase(mount) : mount + 1;
        }
        markedMounts_.clear();
    }
    // The descriptor stays open until finalize has answered what the workers left.
    if (mountsFd >= 0)
        close(mountsFd);
    std::fprintf(stderr, "%s | INFO  | Terminating monitor thread...\n", logTimestamp());
}

void FanotifyAccessGuard::refreshFanotifyMarks()
{
    const std::vector<std::string> current = listWatchedMounts(options_.mountTable, options_.mountPrefix);
    std::lock_guard lock(marksMutex_);
    auto listed = [this](const std::string& point) {
        return std::any_of(markedMounts_.begin(), markedMounts_.end(),
                           [&point](const MarkedMount& mount) { return mount.point == point; });
    };
    std::vector<std::string> fresh;
    for (const std::string& mount : current)
        if (!listed(mount)) {
            std::fprintf(stderr, "%s | INFO  | New mount point: %s\n", logTimestamp(), mount.c_str());
            fresh.push_back(mount);
        }
    // A mount that left the table took its mark with it; removing it by path would hit the
    // mount now visible there, so it only leaves the list.
    markedMounts_.erase(std::remove_if(markedMounts_.begin(), markedMounts_.end(),
                                       [&current](const MarkedMount& mount) {
                                           return std::find(current.begin(), current.end(), mount.point) ==
                                                  current.end();
                                       }),
                        markedMounts_.end());
    for (const std::string& mount : fresh) {
        std::fprintf(stderr, "%s | INFO  | Marking %s\n", logTimestamp(), mount.c_str());
        uint64_t mask = markMask_;
        int result = fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, mount.c_str());
        int error = result == 0 ? 0 : errno;
        if (result != 0 && error == EINVAL && permissionEvents_) {
            // The file system refuses permission events: it is watched without blocking.
            std::fprintf(stderr, "%s | ERROR | Permission events refused on %s, the guard only detects there\n",
                         logTimestamp(), mount.c_str());
            mask = FAN_OPEN | FAN_CLOSE_WRITE;
            result = fanotify_mark(fanotifyFd_, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, mount.c_str());
            error = result == 0 ? 0 : errno;
        }
        if (result == 0)
            markedMounts_.push_back(MarkedMount{mount, mask});
        std::fprintf(stderr, "%s | INFO  | Marked: %s %d,%d\n", logTimestamp(), mount.c_str(), result, error);
        // start and stop change the flag under marksMutex_, so it cannot change before the
        // mask is in place.
        if (result == 0 && paused())
            quietMount(markedMounts_.back());
    }
}

void FanotifyAccessGuard::readEvents(std::vector<char>& buffer)
{
    const ssize_t length = read(fanotifyFd_, buffer.data(), buffer.size());
    if (length <= 0) {
        if (errno == EAGAIN)
            std::fprintf(stderr, "%s | ERROR | Read error len=%zd\n", logTimestamp(), length);
        return;
    }
    const pid_t self = getpid();
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
    ssize_t remaining = length;
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
        if (event->vers != FANOTIFY_METADATA_VERSION) {
            std::fprintf(stderr, "%s | ERROR | Mismatch of metadata version. %d != %d\n", logTimestamp(),
                         event->vers, FANOTIFY_METADATA_VERSION);
            return;
        }
        if (event->fd < 0)
            continue;
        const bool permission = (event->mask & FAN_OPEN_PERM) != 0;
        const bool closeWrite = (event->mask & FAN_CLOSE_WRITE) != 0;
        const bool open = permission || (event->mask & FAN_OPEN) != 0;
        // The daemon's own opens (its scans above all) are let through here and now: their
        // thread may hold what a worker needs.
        if ((!open && !closeWrite) || paused() || event->pid == self) {
            answer(event->fd, permission, FAN_ALLOW);
            continue;
        }
        const std::string path = getFdPath(event->fd);
        if (path.empty()) {
            std::fprintf(stderr, "%s | ERROR | readlink error (%d) (%s)\n", logTimestamp(), event->fd, path.c_str());
            answer(event->fd, permission, FAN_ALLOW);
            continue;
        }
        struct stat status {};
        if (startsWithBytes(path, "/proc/") || startsWithBytes(path, "/dev/") || startsWithBytes(path, "/sys/") ||
            lstat(path.c_str(), &status) != 0 || status.st_nlink == 0 || !S_ISREG(status.st_mode)) {
            answer(event->fd, permission, FAN_ALLOW);
            continue;
        }
        PendingAccess item{event->fd, 0, event->pid, permission, path};
        if (closeWrite) {
            removeCleanPath(path);
            // Written through a shared mapping, a file may change without a modify event.
            fanotify_mark(fanotifyFd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK,
                          permissionEvents_ ? FAN_OPEN_PERM | FAN_OPEN : FAN_OPEN, event->fd, nullptr);
            const FileEvent written{2, path, event->pid};
            dispatcher_->postChange(written);
            dispatcher_->postWrittenFile(written);
            item.kind = 2;
        } else if (isCleanPath(path)) {
            answer(event->fd, permission, FAN_ALLOW);
            continue;
        }
        if (spawnedByDaemon(event->pid, self)) {
            // A helper the daemon started, on its way to exec: it holds the guard's descriptor
            // until then, and must not wait on the workers (it would keep the marks alive if
            // the daemon died meanwhile).
            answer(event->fd, permission, FAN_ALLOW);
            continue;
        }
        enqueue(std::move(item));
    }
}

void FanotifyAccessGuard::enqueue(PendingAccess item)
{
    bool logDue = false;
    uint64_t allowed = 0, closed = 0;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.size() < pendingCap_) {
            queue_.push_back(std::move(item));
            peakPending_ = std::max(peakPending_, queue_.size());
            queueReady_.notify_all();
            return;
        }
        // Full: nothing waits for room. A close after writing already left the clean set, so
        // the next open of the file is vetted; an open goes through unscanned.
        if (item.kind == 2)
            ++closedOverCap_;
        else
            ++allowedOverCap_;
        const auto now = std::chrono::steady_clock::now();
        if (!overCapLogged_ || now - lastOverCapLog_ >= kOverCapLogPeriod) {
            overCapLogged_ = true;
            lastOverCapLog_ = now;
            logDue = true;
            allowed = allowedOverCap_;
            closed = closedOverCap_;
        }
    }
    answer(item.fd, item.permission, FAN_ALLOW);
    if (logDue)
        std::fprintf(stderr,
                     "%s | ERROR | Guard queue full (%zu): %llu opens let through unscanned, %llu written files "
                     "left for their next open\n",
                     logTimestamp(), pendingCap_, static_cast<unsigned long long>(allowed),
                     static_cast<unsigned long long>(closed));
}

void FanotifyAccessGuard::workerThread(int index)
{
    for (;;) {
        PendingAccess item;
        {
            std::unique_lock lock(queueMutex_);
            queueReady_.wait(lock, [this] { return stopFlag_.load() != 0 || !queue_.empty(); });
            if (stopFlag_.load() != 0) {
                std::fprintf(stderr, "%s | INFO  | thread [%u] Got cleanup signal, terminating...\n", logTimestamp(),
                             static_cast<unsigned>(index));
                lock.unlock();
                std::fprintf(stderr, "%s | INFO  | @@@ thread [%u] Cleaning up things and exiting.\n",
                             logTimestamp(), static_cast<unsigned>(index));
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        uint32_t response = FAN_DENY;
        if (hasVerdictSlot()) {
            const AccessEvent event{item.path, item.kind, item.pid};
            if (verdictOf(event) == 0) {
                addCleanPath(item.path);
                // Before the answer: a write by this opener must find the mark there to end it.
                ignoreOpens(item.fd);
                response = FAN_ALLOW;
            } else {
                std::fprintf(stderr, "%s | INFO  | TIRN Guard is going to block access to (%s) from pid (%d)\n",
                             logTimestamp(), item.path.c_str(), item.pid);
            }
        }
        answer(item.fd, item.permission, response);
    }
}
