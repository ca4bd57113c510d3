// The on-access guard over fanotify, for machines without the kernel modules. One "monitor"
// thread owns the fanotify descriptor, keeps a mount mark on every ext4, ext3, xfs and btrfs
// mount, reads the events and queues those worth vetting; four "guard_%d" workers call the
// verdict function and answer. Opens are marked as permission events, so a denied open fails
// with EPERM in the opener; files closed after writing are vetted after the fact and handed to
// the file-change dispatcher.
//
// A file answered allow also gets an ignore mark on its inode, so its next opens raise no event
// at all; the kernel drops that mark's ignore mask when the file is modified, and a close after
// writing removes it, so a changed file is vetted again.
//
// While the guard is paused each mount mark also carries an ignore mask over its own mask, so
// the kernel raises no event at all and openers do not wait on the monitor for an answer that
// would always be allow. Where the kernel refuses that mask, events still come and are allowed.
//
// An opener waits until its event is answered, so every permission event is answered exactly
// once, whatever happens to it, and the monitor thread never waits on anything that another
// thread may hold across a file open (the daemon's own opens are answered by the monitor).
#pragma once

#include "protection/OnAccessGuardBase.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileChangeDispatcher;

struct FanotifyGuardOptions {
    // The mount table the marks follow; it is also polled for mount changes.
    std::string mountTable = "/proc/mounts";
    // Only mount points beginning with this text are marked (tests keep their marks inside a
    // directory of their own); empty: every qualifying mount.
    std::string mountPrefix;
    // Events waiting for a worker, each holding an open descriptor; 0: a quarter of the
    // descriptor limit.
    std::size_t pendingCap = 0;
    // The process-wide dispatcher when null.
    FileChangeDispatcher* dispatcher = nullptr;
};

// The mount points of the table whose type begins with "ext4", "ext3", "xfs" or "btrfs" (so
// "ext4dev" counts), in table order, limited to those beginning with `prefix`. "/" alone when
// none qualifies or the table cannot be read.
std::vector<std::string> listWatchedMounts(const std::string& mountTable = "/proc/mounts",
                                           const std::string& prefix = std::string());

struct FanotifyGuardCounters {
    std::size_t pending = 0;
    std::size_t peakPending = 0;
    // Opens let through unscanned because the pending queue was full.
    uint64_t allowedOverCap = 0;
    // Closes after writing not vetted because the pending queue was full.
    uint64_t closedOverCap = 0;
    uint64_t answered = 0;
    // Ignore marks placed on files answered allow.
    uint64_t ignoreMarks = 0;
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

    void init(AccessVerdictFn* verdictSlot) override;
    void start() override;
    void stop() override;
    // Ends the threads (answering allow whatever is still queued) and removes every mark.
    void finalize() override;
    // Also drops every ignore mark, so each file is vetted again.
    void clearCleanPaths() override;

    FanotifyGuardCounters counters();
    // True once the monitor has set up fanotify and placed its first marks; false when set-up
    // failed. Waits at most `limit`.
    bool waitUntilReady(std::chrono::milliseconds limit);
    // Whether opens can be blocked (permission events) or are only seen.
    bool blocksOnOpen() const { return permissionEvents_; }
    std::vector<std::string> markedMounts();

private:
    struct MarkedMount {
        std::string point;
        // What the mark asks for; the ignore mask, when placed, covers the same events.
        uint64_t mask = 0;
        bool ignoring = false;
        // The kernel refused the ignore mask here once (logged then, not again).
        bool ignoreRefused = false;
    };

    struct PendingAccess {
        int fd = -1;
        int32_t kind = 0;
        int32_t pid = 0;
        bool permission = false;
        std::string path;
    };

    void monitorThread();
    void refreshFanotifyMarks();
    // Holding marksMutex_: places or lifts the mount's ignore mask.
    void quietMount(MarkedMount& mount);
    void unquietMount(MarkedMount& mount);
    void readEvents(std::vector<char>& buffer);
    void workerThread(int index);
    // Writes the answer of a permission event, then closes its descriptor.
    void answer(int fd, bool permission, uint32_t response);
    void enqueue(PendingAccess item);
    // Lets the file's next opens through without an event until it changes.
    void ignoreOpens(int fd);
    void clearIgnoreMarks();

    const FanotifyGuardOptions options_;
    std::size_t pendingCap_ = 0;
    FileChangeDispatcher* dispatcher_ = nullptr;

    int fanotifyFd_ = -1;
    // Wakes the monitor's poll when the guard is finalized.
    int wakeFd_ = -1;
    bool permissionEvents_ = false;
    uint64_t markMask_ = 0;
    std::atomic<uint8_t> stopFlag_{0};

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<PendingAccess> queue_;
    std::size_t peakPending_ = 0;
    uint64_t allowedOverCap_ = 0;
    uint64_t closedOverCap_ = 0;
    std::chrono::steady_clock::time_point lastOverCapLog_{};
    bool overCapLogged_ = false;
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> ignoreMarks_{0};
    std::atomic<std::size_t> liveIgnoreMarks_{0};

    std::mutex readyMutex_;
    std::condition_variable readyChanged_;
    // 0 setting up, 1 ready, -1 failed.
    int readyState_ = 0;

    // Touched by the monitor thread, by start and stop (the ignore masks; the paused flag
    // changes under it too, so a mount marked meanwhile gets the mask that matches the flag),
    // and by finalize once the monitor has ended.
    std::mutex marksMutex_;
    std::vector<MarkedMount> markedMounts_;

    std::vector<std::thread> workers_;
    std::thread monitor_;
};
