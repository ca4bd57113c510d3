// The supervisor's keeping of the guard's fanotify group between workers, on the loop-mounted
// image of the guard tests: what a dead worker left unanswered is denied, and opens made while no
// worker runs wait for one, each within the answer bound. A worker whose heartbeat goes silent is
// taken for stalled, and the opens it never read count from its last beat, as do those of a worker
// that ended (or lingers). A stop lifts every mark of the group and answers every open waiting.
#include "protection/FanotifyGroupKeeper.h"
#include "protection/support/FanotifyGuardFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fanotifytest;

// Marks the suite's first image on the keeper's group as a worker would.
bool markFirstImage(const FanotifyGroupKeeper& keeper, const std::string& base) {
  return fanotify_mark(keeper.handover().groupFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD,
                       (base + "/mnt/first").c_str()) == 0;
}

// The marks the group carries, as the kernel lists them in the descriptor's fdinfo: one line
// each, for a file ("ino:"), a mount ("mnt_id:") or a file system ("sdev:").
std::vector<std::string> marksOf(int groupFd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(groupFd));
  std::vector<std::string> marks;
  for (std::string line; std::getline(info, line);)
    for (const char* kind : {"fanotify ino:", "fanotify mnt_id:", "fanotify sdev:"})
      if (line.rfind(kind, 0) == 0) marks.push_back(line);
  return marks;
}

bool hasMarkOfKind(const std::vector<std::string>& marks, const std::string& kind) {
  for (const std::string& mark : marks)
    if (mark.rfind("fanotify " + kind, 0) == 0) return true;
  return false;
}

// Until the group has an event nobody has read yet (without reading it).
bool waitUntilPending(int groupFd) {
  pollfd group{groupFd, POLLIN, 0};
  return poll(&group, 1, 60000) == 1 && (group.revents & POLLIN) != 0;
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An open in another process, started now; its result (0 or errno) and how long it waited.
std::future<std::pair<int, std::chrono::milliseconds>> openLater(const std::string& path) {
  return std::async(std::launch::async, [path] {
    const auto started = std::chrono::steady_clock::now();
    const int result = openInChild(path);
    return std::pair{result,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
  });
}

TEST_F(FanotifyGuardTest, KeeperDeniesWhatADeadWorkerLeftUnanswered) {
  // A worker reads the event and dies before it answers: its descriptors close, the event stays
  // unanswered. It may die before it has told of the read's numbers, even on its first read.
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "the worker told of the read" : "the worker died inside its first read");
    FanotifyGroupKeeper keeper;
    ASSERT_TRUE(keeper.open());
    ASSERT_TRUE(keeper.handover().permissionEvents) << "this kernel gives no permission events";
    ASSERT_TRUE(markFirstImage(keeper, base_));
    auto opener = openLater(base_ + "/mnt/first/clean.txt");
    std::vector<char> buffer(4096);
    const ssize_t length = read(keeper.handover().groupFd, buffer.data(), buffer.size());
    ASSERT_GE(length, static_cast<ssize_t>(sizeof(fanotify_event_metadata)));
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    ASSERT_TRUE(event->mask & FAN_OPEN_PERM);
    if (told) keeper.handover().highestEventFd->store(event->fd);
    close(event->fd);
    EXPECT_EQ(opener.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(keeper.denyOrphans(), 1u);
    EXPECT_EQ(opener.get().first, EPERM);
    // Told once: the next worker starts with nothing left to answer.
    EXPECT_EQ(keeper.denyOrphans(), 0u);
  }
}

TEST_F(FanotifyGuardTest, KeeperHoldsOpensForTheNextWorkerWithinTheAnswerBound) {
  FanotifyGroupKeeper keeper(400ms);
  ASSERT_TRUE(keeper.open());
  ASSERT_TRUE(keeper.handover().permissionEvents) << "this kernel gives no permission events";
  ASSERT_TRUE(markFirstImage(keeper, base_));
  // Served past the bound: the open is denied at the bound, not at the end of the period.
  auto late = openLater(base_ + "/mnt/first/clean.txt");
  keeper.serveFor(1500ms);
  const auto [lateResult, lateWait] = late.get();
  EXPECT_EQ(lateResult, EPERM);
  EXPECT_LT(lateWait, 1400ms);
  EXPECT_EQ(keeper.deniedOverdue(), 1u);
  EXPECT_TRUE(keeper.handover().held.empty());
  // Within the bound the open is held for the next worker, its descriptor with it.
  auto held = openLater(base_ + "/mnt/first/clean.txt");
  ASSERT_TRUE(waitFor([&] {
    keeper.serveFor(50ms);
    return keeper.handover().held.size() == 1;
  }));
  const HeldOpen open = keeper.handover().held.front();
  struct stat status {};
  ASSERT_EQ(fstat(open.fd, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
  // A sweep for what a dead worker left leaves the keeper's own held open alone: the numbers
  // are this process's (it held the open while a killed worker was slow to go).
  keeper.denyOrphans();
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  // The worker's answer, as the guard would write it.
  const fanotify_response answer{open.fd, FAN_ALLOW};
  ASSERT_EQ(write(keeper.handover().groupFd, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(held.get().first, 0);
}

TEST_F(FanotifyGuardTest, KeeperTakesOverFromAWorkerWhoseHeartbeatWentSilent) {
  // A stall bound of 1 s.
  FanotifyGroupKeeper keeper(3000ms);
  ASSERT_TRUE(keeper.open());
  ASSERT_TRUE(keeper.handover().permissionEvents) << "this kernel gives no permission events";
  ASSERT_TRUE(markFirstImage(keeper, base_));
  std::atomic<int64_t>& heartbeat = *keeper.handover().heartbeatNs;
  keeper.watchNextWorker();
  EXPECT_FALSE(keeper.workerStalled());
  // A worker whose guard serves no more (another guard was chosen) is never stalled.
  heartbeat.store(0);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(keeper.workerStalled());

  // The worker reads one open and tells of it, beats once more, then stops: the open it read
  // and the one it never will wait on it.
  auto read = openLater(base_ + "/mnt/first/clean.txt");
  std::vector<char> buffer(4096);
  const ssize_t length = ::read(keeper.handover().groupFd, buffer.data(), buffer.size());
  ASSERT_GE(length, static_cast<ssize_t>(sizeof(fanotify_event_metadata)));
  const int heldFd = reinterpret_cast<const fanotify_event_metadata*>(buffer.data())->fd;
  keeper.handover().highestEventFd->store(heldFd);
  heartbeat.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const auto lastBeat = std::chrono::steady_clock::now();
  auto unread = openLater(base_ + "/mnt/first/clean.txt");
  ASSERT_TRUE(waitFor([&] { return keeper.workerStalled(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - lastBeat, 1000ms);

  // Taken over while the worker still lives: what it read is denied at once.
  EXPECT_EQ(keeper.takeOverFromStalled(), 1u);
  EXPECT_EQ(read.get().first, EPERM);
  close(heldFd);
  EXPECT_FALSE(keeper.workerStalled());
  // What it never read is held as if read at its last beat: denied at that beat's bound, not a
  // whole bound after the supervisor read it.
  keeper.serveFor(5000ms);
  const auto [unreadResult, unreadWait] = unread.get();
  EXPECT_EQ(unreadResult, EPERM);
  EXPECT_LT(unreadWait, 3600ms);
  EXPECT_EQ(keeper.deniedOverdue(), 1u);
}

TEST_F(FanotifyGuardTest, KeeperCountsWhatAnEndedWorkerNeverReadFromItsLastBeat) {
  FanotifyGroupKeeper keeper;
  ASSERT_TRUE(keeper.open());
  ASSERT_TRUE(keeper.handover().permissionEvents) << "this kernel gives no permission events";
  ASSERT_TRUE(markFirstImage(keeper, base_));
  // The worker's last beat, then an open it never read; the supervisor looks at the group only
  // once it has given up waiting for the worker's end.
  keeper.watchNextWorker();
  const int64_t lastBeat = steadyNowNs();
  keeper.handover().heartbeatNs->store(lastBeat);
  auto unread = openLater(base_ + "/mnt/first/clean.txt");
  ASSERT_TRUE(waitUntilPending(keeper.handover().groupFd));
  std::this_thread::sleep_for(200ms);
  keeper.workerGone();
  ASSERT_TRUE(waitFor([&] {
    keeper.serveFor(20ms);
    return keeper.handover().held.size() == 1;
  }));
  // Held as if read at the beat, so its answer bound counts from then.
  EXPECT_EQ(keeper.handover().held.front().readAtNs, lastBeat);
  // Once: what comes later is stamped when it is read.
  auto later = openLater(base_ + "/mnt/first/clean.txt");
  ASSERT_TRUE(waitFor([&] {
    keeper.serveFor(20ms);
    return keeper.handover().held.size() == 2;
  }));
  EXPECT_GT(keeper.handover().held.back().readAtNs, lastBeat);
  keeper.answerAll(FAN_ALLOW);
  EXPECT_EQ(unread.get().first, 0);
  EXPECT_EQ(later.get().first, 0);
}

TEST_F(FanotifyGuardTest, KeeperLiftsEveryMarkAndAnswersEveryWaitingOpenAtAStop) {
  FanotifyGroupKeeper keeper;
  ASSERT_TRUE(keeper.open());
  ASSERT_TRUE(keeper.handover().permissionEvents) << "this kernel gives no permission events";
  const int group = keeper.handover().groupFd;
  const std::string first = base_ + "/mnt/first";
  // Every kind of mark a worker places: on the file system, on a mount (where the kernel refuses
  // the other), and on a file answered clean (an ignore mark).
  ASSERT_TRUE(markFirstImage(keeper, base_));
  ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD, first.c_str()), 0);
  ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, AT_FDCWD,
                          (first + "/infected.txt").c_str()),
            0);
  const std::vector<std::string> placed = marksOf(group);
  for (const char* kind : {"sdev:", "mnt_id:", "ino:"}) EXPECT_TRUE(hasMarkOfKind(placed, kind)) << kind;

  // An open the last worker read and never answered; it lingers, its descriptor still open.
  auto orphan = openLater(first + "/clean.txt");
  std::vector<char> buffer(4096);
  const ssize_t length = read(group, buffer.data(), buffer.size());
  ASSERT_GE(length, static_cast<ssize_t>(sizeof(fanotify_event_metadata)));
  const int orphanFd = reinterpret_cast<const fanotify_event_metadata*>(buffer.data())->fd;
  keeper.handover().highestEventFd->store(orphanFd);
  // One held here for the next worker, and one nobody has read yet.
  auto held = openLater(first + "/clean.txt");
  ASSERT_TRUE(waitFor([&] {
    keeper.serveFor(20ms);
    return keeper.handover().held.size() == 1;
  }));
  auto unread = openLater(first + "/clean.txt");
  ASSERT_TRUE(waitUntilPending(group));
  EXPECT_EQ(orphan.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(unread.wait_for(0ms), std::future_status::timeout);

  EXPECT_TRUE(keeper.liftMarks());
  EXPECT_EQ(marksOf(group), std::vector<std::string>{});
  // Nothing waits on the group any more: an open made now goes through unseen.
  auto after = openLater(first + "/clean.txt");
  ASSERT_EQ(after.wait_for(60s), std::future_status::ready) << "an open after the marks were lifted still waits";
  EXPECT_EQ(after.get().first, 0);

  EXPECT_EQ(keeper.answerAll(FAN_ALLOW), 3u);
  for (auto* opener : {&orphan, &held, &unread}) {
    ASSERT_EQ(opener->wait_for(60s), std::future_status::ready) << "an open waiting at the stop was not answered";
    EXPECT_EQ(opener->get().first, 0);
  }
  close(orphanFd);
  pollfd left{group, POLLIN, 0};
  EXPECT_EQ(poll(&left, 1, 0), 0);
}

}  // namespace
