#include "protection/FileChangeDispatcher.h"

#include "foundation/ExecutableKinds.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ThreadName.h"
#include "scanner/caches/FileHashCache.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace {

constexpr int32_t kSourceOnAccess = 2;

// A guard's write of a file reaches the queue twice (its close and the scan of it), and the
// first open of a new file once more: while one of them waits, the others would only report
// the same file, as the handler finds it then, for the same process a second time.
std::string seenKey(const SeenFileRecord& record) {
  return std::to_string(record.pid) + ' ' + std::to_string(record.source) + ' ' + record.path;
}

}  // namespace

FileChangeDispatcher& FileChangeDispatcher::instance() {
  // The hash cache is made first so that it is destroyed after the dispatcher: the change
  // handler may call into it until the dispatcher's destructor has joined the handler.
  FileHashCache::instance();
  static FileChangeDispatcher dispatcher(fileChangeListeners());
  return dispatcher;
}

FileChangeDispatcher::FileChangeDispatcher(std::vector<FileChangeListener> listeners, FileChangeDispatcherLimits limits)
    : listeners_(std::move(listeners)), limits_(limits) {
  changeThread_ = std::thread([this] { changeHandlerThread(); });
  setThreadName(changeThread_.native_handle(), "FileChangeHandler");
  seenThread_ = std::thread([this] { seenPeHandlerThread(); });
  setThreadName(seenThread_.native_handle(), "SeenPEHandler");
}

FileChangeDispatcher::~FileChangeDispatcher() {
  {
    std::scoped_lock lock(changeMutex_, seenMutex_);
    stop_ = true;
  }
  changeReady_.notify_all();
  seenStop_.notify_all();
  if (changeThread_.joinable()) changeThread_.join();
  if (seenThread_.joinable()) seenThread_.join();
}

bool FileChangeDispatcher::dropLogDue(std::chrono::steady_clock::time_point& lastLog, bool& loggedOnce) {
  const auto now = std::chrono::steady_clock::now();
  if (loggedOnce && now - lastLog < limits_.dropLogPeriod) return false;
  loggedOnce = true;
  lastLog = now;
  return true;
}

void FileChangeDispatcher::postChange(const FileEvent& event) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(changeMutex_);
    if (waitingPaths_.count(event.path) != 0) {
      ++changesCoalesced_;
      return;
    }
    if (changes_.size() < limits_.changeQueueCap) {
      waitingPaths_.insert(event.path);
      changes_.push_back(event);
    } else {
      ++changesDropped_;
      if (dropLogDue(lastChangeDropLog_, changeDropLogged_)) dropped = changesDropped_;
    }
  }
  if (dropped == 0) {
    changeReady_.notify_one();
    return;
  }
  // A dropped change leaves a stale hash in the cache until its next rehash, and a monitor
  // unaware of the file until its next rescan.
  std::fprintf(stderr, "%s | ERROR | File change queue full (%zu), %llu changes dropped so far\n", logTimestamp(),
               limits_.changeQueueCap, static_cast<unsigned long long>(dropped));
}

void FileChangeDispatcher::postSeenFile(SeenFileRecord record) {
  // Taken by value and moved in: every scanned file is posted, from every scan thread, and
  // the copy of its strings is made before the lock, not under it.
  uint64_t dropped = 0;
  std::string key = seenKey(record);
  {
    std::lock_guard lock(seenMutex_);
    if (const auto waiting = waitingSeen_.find(key); waiting != waitingSeen_.end()) {
      // The file a guard's scan held last is the one the name led to last: the report is of it.
      if (record.held.known) {
        SeenFileRecord& kept = *waiting->second;
        kept.held = record.held;
        kept.heldSize = record.heldSize;
        kept.heldModifiedNs = record.heldModifiedNs;
      }
      ++seenCoalesced_;
      return;
    }
    if (seen_.size() < limits_.seenQueueCap) {
      seen_.push_back(std::move(record));
      waitingSeen_.emplace(std::move(key), &seen_.back());
      return;
    }
    ++seenDropped_;
    if (dropLogDue(lastSeenDropLog_, seenDropLogged_)) dropped = seenDropped_;
  }
  if (dropped != 0)
    std::fprintf(stderr, "%s | ERROR | Seen file queue full (%zu), %llu records dropped so far\n", logTimestamp(),
                 limits_.seenQueueCap, static_cast<unsigned long long>(dropped));
}

void FileChangeDispatcher::postWrittenFile(const FileEvent& event, int descriptor) {
  if (descriptor >= 0 && !mayBeProgramFd(descriptor)) return;
  SeenFileRecord record;
  record.path = event.path;
  record.fileName = baseName(event.path);
  record.pid = event.pid;
  record.kind = event.kind;
  record.source = kSourceOnAccess;
  record.timeQueued = static_cast<int64_t>(std::time(nullptr));
  postSeenFile(std::move(record));
}

FileChangeDispatcherCounters FileChangeDispatcher::counters() {
  FileChangeDispatcherCounters counters;
  {
    std::lock_guard lock(changeMutex_);
    counters.changeQueued = changes_.size();
    counters.changesHandled = changesHandled_;
    counters.changesCoalesced = changesCoalesced_;
    counters.changesDropped = changesDropped_;
  }
  std::lock_guard lock(seenMutex_);
  counters.seenQueued = seen_.size();
  counters.seenTaken = seenTaken_;
  counters.seenCoalesced = seenCoalesced_;
  counters.seenDropped = seenDropped_;
  counters.seenPasses = seenPasses_;
  return counters;
}

void FileChangeDispatcher::changeHandlerThread() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(changeMutex_);
      changeReady_.wait(lock, [this] { return stop_ || !changes_.empty(); });
      if (stop_) return;
      path = std::move(changes_.front().path);
      changes_.pop_front();
      // A change posted while the listeners run is a newer one and is queued again.
      waitingPaths_.erase(path);
    }
    // No dispatcher lock is held here: a slow listener delays later paths, never posters.
    for (const FileChangeListener& listener : listeners_)
      if (listener.onFileChanged) listener.onFileChanged(path);
    std::lock_guard lock(changeMutex_);
    ++changesHandled_;
  }
}

void FileChangeDispatcher::seenPeHandlerThread() {
  for (;;) {
    SeenFileRecord record;
    {
      std::unique_lock lock(seenMutex_);
      if (seenStop_.wait_for(lock, limits_.seenPeriod, [this] { return stop_; })) return;
      ++seenPasses_;
      if (seen_.empty()) continue;
      record = std::move(seen_.front());
      seen_.pop_front();
      waitingSeen_.erase(seenKey(record));
      ++seenTaken_;
    }
    // Hashing and the process look-ups run without the queue's lock, so posters never wait
    // for them.
    reportSeenFile(record);
  }
}
