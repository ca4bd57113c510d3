#include "protection/FanotifyGroupKeeper.h"

#include "foundation/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

void respond(int groupFd, int fd, uint32_t response) {
  fanotify_response answer{fd, response};
  (void)!write(groupFd, &answer, sizeof answer);
}

// Opens held here each keep a descriptor; some stay for the supervisor's own work.
std::size_t holdCapFromDescriptorLimit() {
  const std::size_t total = raisedDescriptorLimit();
  if (total == 0) return 64;
  return total > 128 ? std::min<std::size_t>(total - 64, 1u << 16) : 32;
}

}  // namespace

FanotifyGroupKeeper::FanotifyGroupKeeper(std::chrono::milliseconds answerBound) : answerBound_(answerBound) {}

FanotifyGroupKeeper::~FanotifyGroupKeeper() {
  for (const HeldOpen& open : handover_.held) close(open.fd);
  if (handover_.groupFd >= 0) close(handover_.groupFd);
  if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

bool FanotifyGroupKeeper::open() {
  if (kept()) return true;
  void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  bool permissionEvents = false;
  const int fd = initFanotifyGroup(permissionEvents);
  if (fd < 0) {
    munmap(page, sizeof(Shared));
    return false;
  }
  shared_ = new (page) Shared;
  handover_.groupFd = fd;
  handover_.permissionEvents = permissionEvents;
  handover_.highestEventFd = &shared_->highestEventFd;
  handover_.marked = &shared_->marked;
  handover_.heartbeatNs = &shared_->heartbeatNs;
  holdCap_ = holdCapFromDescriptorLimit();
  return true;
}

void FanotifyGroupKeeper::watchNextWorker() {
  // From the fork on: the worker's monitor starts beating as soon as it takes the group over.
  if (shared_ != nullptr) shared_->heartbeatNs.store(nowNs(Clock::now()));
}

bool FanotifyGroupKeeper::workerStalled() const {
  if (shared_ == nullptr) return false;
  const int64_t beat = shared_->heartbeatNs.load();
  // Zero: no monitor serves the group (another guard was chosen, or the guard was finalized).
  return beat != 0 && nowNs(Clock::now()) - beat > std::chrono::nanoseconds(stallBound()).count();
}

std::size_t FanotifyGroupKeeper::takeOverFromStalled() {
  if (shared_ == nullptr) return 0;
  const int64_t beat = shared_->heartbeatNs.exchange(0);
  // Events the monitor had not read: raised since its last beat at the earliest, as it read
  // the group each time round.
  if (beat != 0) unreadSinceNs_ = beat;
  // Answered by number while the worker cannot answer them; a worker that still does finds
  // them answered (its write fails) and is killed next anyway.
  return denyOrphans();
}

void FanotifyGroupKeeper::handedOver() {
  // The worker has its own copies of the descriptors (same numbers): the answers are its. Told
  // as if the worker had read them, should it die before it says so itself.
  int known = shared_ != nullptr ? shared_->highestEventFd.load() : 0;
  for (const HeldOpen& open : handover_.held) {
    while (shared_ != nullptr && open.fd > known && !shared_->highestEventFd.compare_exchange_weak(known, open.fd)) {
    }
    close(open.fd);
  }
  handover_.held.clear();
}

void FanotifyGroupKeeper::workerGone() {
  if (shared_ == nullptr) return;
  const int64_t beat = shared_->heartbeatNs.exchange(0);
  // A stalled worker's takeover has stamped them already, with the same beat.
  if (unreadSinceNs_ == 0) unreadSinceNs_ = beat != 0 ? beat : nowNs(Clock::now());
}

std::size_t FanotifyGroupKeeper::denyOrphans() { return answerOrphans(FAN_DENY); }

std::size_t FanotifyGroupKeeper::answerOrphans(uint32_t response) {
  if (!kept() || !handover_.permissionEvents) return 0;
  // The kernel finds an unanswered event by the descriptor number it gave the reader, and no
  // other event waits for an answer now. A worker that died inside a read had not told of
  // the numbers of that read yet; they lie at most one read's worth above, or above none when
  // it died inside its first read (a worker that told of nothing may still have read).
  const int highest = std::max(shared_->highestEventFd.exchange(-1), 0);
  std::size_t answered = 0;
  const int last = highest + static_cast<int>(kFanotifyEventsPerRead);
  for (int fd = 0; fd <= last; ++fd) {
    // The opens this process holds itself (read while a killed worker took its time to die) wait
    // for the next worker: their numbers are this process's own.
    if (std::any_of(handover_.held.begin(), handover_.held.end(), [fd](const HeldOpen& open) { return open.fd == fd; }))
      continue;
    fanotify_response answer{fd, response};
    if (write(handover_.groupFd, &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer)) ++answered;
  }
  return answered;
}

bool FanotifyGroupKeeper::liftMarks() {
  if (!kept()) return true;
  // A flush takes one kind of mark at a time; the group's own descriptor reaches the marks of
  // every worker, a lingering one's too.
  bool lifted = true;
  for (const unsigned kind : {unsigned{FAN_MARK_FILESYSTEM}, unsigned{FAN_MARK_MOUNT}, 0u})
    lifted = fanotify_mark(handover_.groupFd, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr) == 0 && lifted;
  return lifted;
}

std::size_t FanotifyGroupKeeper::answerAll(uint32_t response) {
  if (!kept()) return 0;
  // By number first, before this process reads the group and gets numbers of its own.
  std::size_t answered = answerOrphans(response);
  for (const HeldOpen& open : handover_.held) {
    respond(handover_.groupFd, open.fd, response);
    close(open.fd);
    ++answered;
  }
  handover_.held.clear();
  // Without marks nothing new comes; the bound is for marks the kernel would not lift.
  std::vector<char> buffer(kFanotifyEventsPerRead * sizeof(fanotify_event_metadata));
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  for (pollfd group{handover_.groupFd, POLLIN, 0};
       Clock::now() < end && poll(&group, 1, 0) > 0 && (group.revents & POLLIN) != 0; group.revents = 0) {
    const ssize_t length = read(handover_.groupFd, buffer.data(), buffer.size());
    if (length <= 0) break;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
    ssize_t remaining = length;
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) break;
      if (event->fd < 0) continue;
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        respond(handover_.groupFd, event->fd, response);
        ++answered;
      }
      close(event->fd);
    }
  }
  return answered;
}

void FanotifyGroupKeeper::denyOverdue(Clock::time_point now) {
  const int64_t due = nowNs(now - answerBound_);
  auto held = handover_.held.begin();
  // Held in the order they were read, so the first is due first.
  while (held != handover_.held.end() && held->readAtNs <= due) {
    respond(handover_.groupFd, held->fd, FAN_DENY);
    close(held->fd);
    ++deniedOverdue_;
    ++held;
  }
  handover_.held.erase(handover_.held.begin(), held);
}

bool FanotifyGroupKeeper::readPending(std::vector<char>& buffer, int64_t readAtNs) {
  const ssize_t length = read(handover_.groupFd, buffer.data(), buffer.size());
  if (length <= 0) return false;
  const pid_t self = getpid();
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
  ssize_t remaining = length;
  for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
    if (event->vers != FANOTIFY_METADATA_VERSION) break;
    if (event->fd < 0) continue;
    if ((event->mask & FAN_OPEN_PERM) == 0) {
      // A close after writing: nobody waits on it, and the file left the clean state with
      // the write, so its next open is vetted.
      close(event->fd);
      continue;
    }
    if (event->pid == self || handover_.held.size() >= holdCap_) {
      respond(handover_.groupFd, event->fd, event->pid == self ? FAN_ALLOW : FAN_DENY);
      close(event->fd);
      continue;
    }
    handover_.held.push_back({event->fd, event->pid, readAtNs});
  }
  return true;
}

void FanotifyGroupKeeper::serveFor(std::chrono::milliseconds period, int wakeFd) {
  const Clock::time_point end = Clock::now() + period;
  if (!kept()) {
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      pollfd wake{wakeFd, POLLIN, 0};
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
      if (poll(&wake, wakeFd >= 0 ? 1 : 0, static_cast<int>(std::clamp<long long>(waitMs, 0, 60000))) > 0) return;
    }
    return;
  }
  std::vector<char> buffer(kFanotifyEventsPerRead * sizeof(fanotify_event_metadata));
  if (unreadSinceNs_ != 0) {
    // Left unread by a worker that stalled or ended: counted from its last beat, ahead of
    // anything newer.
    for (pollfd group{handover_.groupFd, POLLIN, 0};
         poll(&group, 1, 0) > 0 && (group.revents & POLLIN) != 0 && readPending(buffer, unreadSinceNs_);)
      group.revents = 0;
    unreadSinceNs_ = 0;
  }
  for (;;) {
    const Clock::time_point now = Clock::now();
    denyOverdue(now);
    if (now >= end) return;
    Clock::time_point wake = end;
    if (!handover_.held.empty())
      wake =
          std::min(wake, Clock::time_point(std::chrono::nanoseconds(handover_.held.front().readAtNs)) + answerBound_);
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd watched[2] = {{handover_.groupFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(watched, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(waitMs, 0, 60000))) <= 0) continue;
    if ((watched[1].revents & POLLIN) != 0) return;
    if ((watched[0].revents & POLLIN) != 0) readPending(buffer, nowNs(Clock::now()));
  }
}
