// The fanotify guard's waiting openers: the hold until the service's first signatures (a group not
// marked yet is marked then instead), the answer bound that no opener waits past, and the count of
// the opens denied while the guard is behind.
#include "protection/FanotifyAccessGuard.h"

#include "foundation/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

// While the guard stays behind, its running count of denials is logged this often.
constexpr auto kDenialLogPeriod = std::chrono::seconds(60);

std::string denialCounts(uint64_t opens, uint64_t written) {
  return std::to_string(opens) + " opens denied, " + std::to_string(written) +
         " written files left for their next open";
}

}  // namespace

void FanotifyAccessGuard::holdUntilReleased() { holding_.store(true); }

void FanotifyAccessGuard::release() {
  if (!holding_.load()) return;
  // Files are vetted from here on: no opener waited for these signatures.
  if (marksDeferred_.exchange(false)) placeFirstMarks();
  std::size_t held = 0;
  bool vetting = false;
  {
    // The paused flag changes under this lock (start, stop): it stays what it is meanwhile.
    std::lock_guard marks(marksMutex_);
    vetting = !paused();
    if (!vetting)
      for (MarkedMount& mount : markedMounts_) quietMount(mount);
    heldOver_.store(false);
    std::lock_guard lock(queueMutex_);
    held = queue_.size();
    holding_.store(false);
  }
  if (!vetting) allowQueued();
  queueReady_.notify_all();
  std::fprintf(stderr, "%s | INFO  | Guard %s the %zu opens it held for the signatures\n", logTimestamp(),
               vetting ? "vets" : "is stopped and lets through", held);
}

void FanotifyAccessGuard::relinquish() {
  if (!adopted_ || initialized()) return;
  {
    std::lock_guard lock(queueMutex_);
    stopFlag_.store(1);
  }
  queueReady_.notify_all();
  wakeMonitor();
  if (monitor_.joinable()) monitor_.join();
  // This worker never listed them: every mark the group carries goes, of file systems, mounts
  // and files alike.
  for (const unsigned kind : {unsigned{FAN_MARK_FILESYSTEM}, unsigned{FAN_MARK_MOUNT}, 0u})
    fanotify_mark(fanotifyFd_, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr);
  allowQueued();
  allowUnread();
  close(fanotifyFd_);
  fanotifyFd_ = -1;
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  holding_.store(false);
  heldOver_.store(false);
  marksDeferred_.store(false);
  adopted_ = false;
  std::fprintf(stderr, "%s | INFO  | Guard over fanotify not chosen: the marks kept for it are lifted\n",
               logTimestamp());
}

void FanotifyAccessGuard::allowQueued() {
  std::deque<PendingAccess> left;
  {
    std::lock_guard lock(queueMutex_);
    left.swap(queue_);
  }
  for (PendingAccess& item : left) {
    postWrittenSeen(item);
    answer(item.fd, item.permission, FAN_ALLOW);
  }
}

void FanotifyAccessGuard::allowUnread() {
  std::vector<char> buffer(kFanotifyEventsPerRead * sizeof(fanotify_event_metadata));
  for (;;) {
    pollfd group{fanotifyFd_, POLLIN, 0};
    if (poll(&group, 1, 0) <= 0 || (group.revents & POLLIN) == 0) return;
    const ssize_t length = read(fanotifyFd_, buffer.data(), buffer.size());
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
    ssize_t remaining = length;
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining))
      if (event->fd >= 0) answer(event->fd, (event->mask & FAN_OPEN_PERM) != 0, FAN_ALLOW);
  }
}

void FanotifyAccessGuard::noteHighestFd(int fd) {
  if (highestEventFd_ == nullptr) return;
  int known = highestEventFd_->load();
  while (fd > known && !highestEventFd_->compare_exchange_weak(known, fd)) {
  }
}

void FanotifyAccessGuard::beat(bool serving) {
  if (heartbeat_ == nullptr) return;
  heartbeat_->store(
      serving ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() : 0);
}

int FanotifyAccessGuard::pollTimeoutMs() {
  // The supervisor hears from the monitor at least this often while it serves.
  const int beatMs = heartbeat_ != nullptr ? static_cast<int>(kGuardHeartbeatPeriod.count()) : -1;
  std::optional<Clock::time_point> earliest;
  {
    std::lock_guard lock(queueMutex_);
    // Items are queued in the order they were read, so the first is due first.
    if (!queue_.empty()) earliest = queue_.front().deadline;
    for (const InFlight& each : inFlight_)
      if (!each.answered && (!earliest || each.deadline < *earliest)) earliest = each.deadline;
  }
  if (!earliest) return beatMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, beatMs >= 0 ? beatMs : 60000));
}

void FanotifyAccessGuard::expireOverdue() {
  const Clock::time_point now = Clock::now();
  std::vector<PendingAccess> overdue;
  std::string line, drained;
  {
    std::lock_guard lock(queueMutex_);
    while (!queue_.empty() && queue_.front().deadline <= now) {
      overdue.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    uint64_t opens = 0, written = 0;
    for (const PendingAccess& item : overdue) ++(item.permission ? opens : written);
    // A worker still scans these: the answer is written here, under the lock the worker
    // takes before it closes the descriptor, and the worker then only closes it.
    for (InFlight& each : inFlight_)
      if (!each.answered && each.deadline <= now) {
        each.answered = true;
        reply(each.fd, true, FAN_DENY);
        ++opens;
      }
    if (opens + written == 0) return;
    deniedOverdue_ += opens;
    closedOverdue_ += written;
    line = noteDenials(0, 0, opens, written);
    if (queue_.empty()) drained = noteDrained();
  }
  for (PendingAccess& item : overdue) {
    postWrittenSeen(item);
    answer(item.fd, item.permission, FAN_DENY);
  }
  if (!line.empty()) std::fprintf(stderr, "%s | ERROR | %s\n", logTimestamp(), line.c_str());
  if (!drained.empty()) std::fprintf(stderr, "%s | INFO  | %s\n", logTimestamp(), drained.c_str());
}

std::string FanotifyAccessGuard::noteDenials(uint64_t overCap, uint64_t closedOverCap, uint64_t overdue,
                                             uint64_t closedOverdue) {
  DenialEpisode& episode = episode_;
  episode.overCap += overCap;
  episode.closedOverCap += closedOverCap;
  episode.overdue += overdue;
  episode.closedOverdue += closedOverdue;
  const Clock::time_point now = Clock::now();
  if (episode.open && now - episode.lastLog < kDenialLogPeriod) return {};
  episode.open = true;
  episode.lastLog = now;
  std::string line;
  if (episode.overCap + episode.closedOverCap > 0)
    line = "Guard queue full (" + std::to_string(pendingCap_) +
           "): " + denialCounts(episode.overCap, episode.closedOverCap);
  if (episode.overdue + episode.closedOverdue > 0) {
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", std::chrono::duration<double>(answerBound_).count());
    line += (line.empty() ? "" : "; ") + std::string("Guard answered too late (") + bound +
            " s bound): " + denialCounts(episode.overdue, episode.closedOverdue);
  }
  return line + " so far, until its queue drains";
}

std::string FanotifyAccessGuard::noteDrained() {
  DenialEpisode& episode = episode_;
  if (!episode.open) return {};
  std::string line = "Guard queue drained; while it was behind: " +
                     denialCounts(episode.overCap + episode.overdue, episode.closedOverCap + episode.closedOverdue) +
                     " (" + std::to_string(episode.overCap) + " opens with the queue full, " +
                     std::to_string(episode.overdue) + " past the answer bound)";
  episode = DenialEpisode{};
  return line;
}
