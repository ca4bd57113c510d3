#include "protection/FanotifyAccessGuard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "protection/FileChangeDispatcher.h"
#include "foundation/UniqueFd.h"
#include "protection/support/FanotifyGuardFixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace fanotifytest;

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

struct MountTableCase {
  const char* name;
  const char* table;  // null: the table cannot be read
  const char* prefix;
  std::vector<std::string> expected;
};

const MountTableCase kMountTableCases[] = {
    {"WatchedTypesInTableOrder",
     "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb /data xfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
     "/dev/sdc /srv btrfs rw 0 0\n/dev/sdd /old ext3 rw 0 0\n",
     "",
     {"/", "/data", "/srv", "/old"}},
    {"Ext4devCountsAsExt4", "/dev/sda1 /legacy ext4dev rw 0 0\n/dev/sdb /e ext2 rw 0 0\n", "", {"/legacy"}},
    {"NoneQualifyingGivesRoot", "proc /proc proc rw 0 0\ntmpfs / tmpfs rw 0 0\n", "", {"/"}},
    {"UnreadableTableGivesRoot", nullptr, "", {"/"}},
    {"PrefixKeepsOnlyMountsBelowIt",
     "/dev/sda1 / ext4 rw 0 0\n/dev/loop0 /tmp/t/a ext4 rw 0 0\n",
     "/tmp/t/",
     {"/tmp/t/a"}},
    // A confined guard must never fall back on the machine's root file system.
    {"PrefixWithNoneQualifyingGivesNothing", "/dev/sda1 / ext4 rw 0 0\ntmpfs /tmp/t tmpfs rw 0 0\n", "/tmp/t/", {}},
    {"MountedTwiceListedOnce",
     "/dev/loop0 /tmp/t/a ext4 rw 0 0\n/dev/loop0 /tmp/t/a ext4 rw 0 0\n",
     "/tmp/t/",
     {"/tmp/t/a"}},
};

class ListWatchedMountsTest : public ::testing::TestWithParam<MountTableCase> {};

TEST_P(ListWatchedMountsTest, Mounts) {
  const MountTableCase& c = GetParam();
  TempDir dir;
  const std::string table = dir.path() + "/mounts";
  if (c.table) std::ofstream(table) << c.table;
  EXPECT_EQ(listWatchedMounts(table, c.prefix), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, ListWatchedMountsTest, ::testing::ValuesIn(kMountTableCases),
                         [](const ::testing::TestParamInfo<MountTableCase>& info) { return info.param.name; });

TEST_F(FanotifyGuardTest, DetectedOpenFailsWithEpermCleanOpenReadsIntact) {
  auto guard = makeGuard();
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string first = base_ + "/mnt/first";
  EXPECT_EQ(guard->markedMounts(), std::vector<std::string>{first});

  EXPECT_EQ(openInChild(first + "/infected.txt"), EPERM);
  EXPECT_EQ(openInChild(first + "/clean.txt"), 0);
  EXPECT_EQ(readAll(first + "/clean.txt"), "clean bytes");
  const std::vector<AccessEvent> seen = eventsFor(first + "/clean.txt");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 0);
  EXPECT_NE(seen[0].pid, getpid());
  // Answered allow once, the file is not vetted again until it changes.
  EXPECT_EQ(openInChild(first + "/clean.txt"), 0);
  EXPECT_EQ(eventsFor(first + "/clean.txt").size(), 1u);
  guard->finalize();
  EXPECT_TRUE(guard->markedMounts().empty());
  // Without marks nothing is blocked any more.
  EXPECT_EQ(openInChild(first + "/infected.txt"), 0);
}

// Held for the signatures (the daemon in the foreground, or a worker whose supervisor kept no
// group), a group the guard makes itself carries no mark until they are in service: an open
// meanwhile is neither seen nor held, and the first one after the release is vetted.
TEST_F(FanotifyGuardTest, OwnGroupHeldForTheSignaturesIsMarkedAtTheRelease) {
  FanotifyGuardOptions options;
  options.mountPrefix = base_ + "/mnt/";
  options.dispatcher = &dispatcher_;
  FanotifyAccessGuard guard(options);
  guard.holdUntilReleased();
  guard.init(&slot_);
  guard.start();
  const std::string infected = base_ + "/mnt/first/infected.txt";
  EXPECT_FALSE(guard.waitUntilReady(200ms));
  EXPECT_TRUE(guard.markedMounts().empty());
  EXPECT_EQ(openInChild(infected), 0);
  EXPECT_TRUE(eventsFor(infected).empty());
  guard.release();
  ASSERT_TRUE(guard.waitUntilReady(10s));
  EXPECT_EQ(guard.markedMounts(), std::vector<std::string>{base_ + "/mnt/first"});
  EXPECT_EQ(openInChild(infected), guard.blocksOnOpen() ? EPERM : 0);
  EXPECT_EQ(eventsFor(infected).size(), 1u);
  guard.finalize();
}

// A file answered allow raises no event at all on its next opens, until it is modified (the
// writer has not even closed it yet) or the clean set is cleared.
TEST_F(FanotifyGuardTest, AllowedFileRaisesNoEventUntilModifiedOrCleared) {
  auto guard = makeGuard();
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string file = base_ + "/mnt/first/ignored.txt";
  std::ofstream(file) << "before";
  EXPECT_EQ(openInChild(file), 0);
  ASSERT_EQ(eventsFor(file).size(), 1u);
  EXPECT_EQ(guard->counters().ignoreMarks, 1u);
  uint64_t answered = guard->counters().answered;
  EXPECT_EQ(openInChild(file), 0);
  EXPECT_EQ(guard->counters().answered, answered);

  int written[2], release[2];
  ASSERT_EQ(pipe(written), 0);
  ASSERT_EQ(pipe(release), 0);
  std::thread writer([&] {
    inGrandchild([&]() -> int {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      char byte = 0;
      if (fd < 0 || write(fd, " after", 6) != 6 || write(written[1], "w", 1) != 1 || read(release[0], &byte, 1) != 1)
        return 1;
      close(fd);
      return 0;
    });
  });
  char byte = 0;
  ASSERT_EQ(read(written[0], &byte, 1), 1);
  EXPECT_EQ(openInChild(file), 0);
  EXPECT_EQ(guard->counters().answered, answered + 1);
  ASSERT_EQ(write(release[1], "r", 1), 1);
  writer.join();
  for (int fd : {written[0], written[1], release[0], release[1]}) close(fd);
  // The close after writing is vetted, and once the write's clock tick has passed (a write in
  // the same tick could leave the times as they were) the file is left alone again.
  ASSERT_TRUE(waitFor([&] { return !eventsFor(file).empty() && eventsFor(file).back().kind == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(openInChild(file), 0);
  answered = guard->counters().answered;
  EXPECT_EQ(openInChild(file), 0);
  EXPECT_EQ(guard->counters().answered, answered);

  guard->clearCleanPaths();
  const size_t vetted = eventsFor(file).size();
  EXPECT_EQ(openInChild(file), 0);
  EXPECT_EQ(eventsFor(file).size(), vetted + 1);
  guard->finalize();
}

// A verdict that allows and leaves work for after the answer: one item that throws, and one that
// waits (at most 10 s) until the test lets it go, then notes the file through its own duplicate
// of the guard's descriptor.
std::atomic<bool> workReleased{false}, workDone{false}, workWaitedInVain{false};
std::atomic<ino_t> workSawInode{0};
int32_t allowWithWorkAfter(const AccessEvent& event) {
  if (event.afterAnswer) {
    event.afterAnswer->push_back([] { throw std::runtime_error("after the answer"); });
    auto copy = std::make_shared<UniqueFd>(::fcntl(event.descriptor, F_DUPFD_CLOEXEC, 0));
    event.afterAnswer->push_back([copy] {
      if (!waitFor([] { return workReleased.load(); }, 10s)) workWaitedInVain = true;
      struct stat status {};
      if (::fstat(copy->get(), &status) == 0) workSawInode = status.st_ino;
      workDone = true;
    });
  }
  return blockInfected(event);
}

// The opener has its answer before that work runs; the work reaches the opened file, and a
// failing item costs nothing to the rest.
TEST_F(FanotifyGuardTest, WorkLeftByTheVerdictRunsAfterTheAnswer) {
  slot_ = allowWithWorkAfter;
  auto guard = makeGuard();
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string file = base_ + "/mnt/first/later.txt";
  std::ofstream(file) << "clean";
  EXPECT_EQ(openInChild(file), 0);
  workReleased = true;
  ASSERT_TRUE(waitFor([] { return workDone.load(); }));
  EXPECT_FALSE(workWaitedInVain.load());
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(workSawInode.load(), status.st_ino);

  // The workers still answer, and the verdict still blocks.
  workDone = false;
  const std::string other = base_ + "/mnt/first/later2.txt";
  std::ofstream(other) << "clean too";
  EXPECT_EQ(openInChild(other), 0);
  EXPECT_EQ(openInChild(base_ + "/mnt/first/infected.txt"), EPERM);
  ASSERT_TRUE(waitFor([] { return workDone.load(); }));
  EXPECT_EQ(guard->counters().afterAnswerDropped, 0u);
  guard->finalize();
}

TEST_F(FanotifyGuardTest, PausedGuardLetsEverythingThrough) {
  auto guard = makeGuard(false);
  EXPECT_EQ(openInChild(base_ + "/mnt/first/infected.txt"), 0);
  EXPECT_TRUE(eventsFor(base_ + "/mnt/first/infected.txt").empty());
  guard->start();
  EXPECT_EQ(openInChild(base_ + "/mnt/first/infected.txt"), EPERM);
  guard->stop();
  EXPECT_EQ(openInChild(base_ + "/mnt/first/infected.txt"), 0);
}

// A stopped guard leaves no event at all to answer (its mounts' marks ignore what they ask
// for), and each start vets again. Each step's action, then an open of a detected file by
// another process: blocked and answered when vetting, else let through without an answer.
TEST_F(FanotifyGuardTest, StoppedGuardRaisesNoEventAndEachStartVetsAgain) {
  struct Step {
    const char* name;
    std::function<void(FanotifyAccessGuard&)> act;
    bool vetting;
  };
  const Step steps[] = {
      {"paused after init", [](FanotifyAccessGuard&) {}, false},
      {"start", [](FanotifyAccessGuard& g) { g.start(); }, true},
      {"stop", [](FanotifyAccessGuard& g) { g.stop(); }, false},
      // The flush of the files' ignore marks must leave the mounts' alone.
      {"clear clean paths while stopped", [](FanotifyAccessGuard& g) { g.clearCleanPaths(); }, false},
      {"start again", [](FanotifyAccessGuard& g) { g.start(); }, true},
      {"stop again", [](FanotifyAccessGuard& g) { g.stop(); }, false},
      {"stop twice", [](FanotifyAccessGuard& g) { g.stop(); }, false},
      {"start a third time", [](FanotifyAccessGuard& g) { g.start(); }, true},
      {"start twice", [](FanotifyAccessGuard& g) { g.start(); }, true},
  };
  ::testing::internal::CaptureStderr();
  auto guard = makeGuard(false);
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string infected = base_ + "/mnt/first/infected.txt";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*guard);
    const uint64_t answered = guard->counters().answered;
    const size_t vetted = eventsFor(infected).size();
    EXPECT_EQ(openInChild(infected), step.vetting ? EPERM : 0);
    EXPECT_EQ(guard->counters().answered - answered, step.vetting ? 1u : 0u);
    EXPECT_EQ(eventsFor(infected).size() - vetted, step.vetting ? 1u : 0u);
  }
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
  EXPECT_EQ(openInChild(infected), 0);
}

// Writes on a stopped guard's mount leave its ignore mask in place (a modification wipes
// ignore masks that do not survive it), and after a start a written file is vetted as usual.
TEST_F(FanotifyGuardTest, WritesWhileStoppedKeepItQuietAndAreVettedAfterStart) {
  auto guard = makeGuard(false);
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string first = base_ + "/mnt/first";
  const uint64_t answered = guard->counters().answered;
  EXPECT_EQ(openInChild(first + "/stopped-write.txt", "written while stopped"), 0);
  EXPECT_EQ(openInChild(first + "/stopped-write.txt", " and again"), 0);
  EXPECT_EQ(openInChild(first + "/infected.txt"), 0);
  EXPECT_EQ(guard->counters().answered, answered);

  guard->start();
  EXPECT_TRUE(eventsFor(first + "/stopped-write.txt").empty());
  EXPECT_EQ(openInChild(first + "/stopped-write.txt"), 0);
  EXPECT_EQ(eventsFor(first + "/stopped-write.txt").size(), 1u);
  const std::string written = first + "/vetting-write.txt";
  EXPECT_EQ(openInChild(written, "written while vetting"), 0);
  EXPECT_TRUE(waitFor([&] {
    const std::vector<AccessEvent> seen = eventsFor(written);
    return !seen.empty() && seen.back().kind == 2;
  }));
  EXPECT_EQ(openInChild(first + "/infected.txt"), EPERM);
  guard->finalize();
}

TEST_F(FanotifyGuardTest, MountAddedWhileStoppedIsMarkedQuietAndVettedAfterStart) {
  auto guard = makeGuard(false);
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string second = base_ + "/mnt/second";
  ASSERT_TRUE(mountImage("second"));
  const bool marked = waitFor([&] { return guard->markedMounts().size() == 2; });
  std::ofstream(second + "/infected.txt") << "bad";  // written by the guard's own process
  const uint64_t answered = guard->counters().answered;
  const int whileStopped = openInChild(second + "/infected.txt");
  const uint64_t answeredWhileStopped = guard->counters().answered - answered;
  guard->start();
  const int afterStart = openInChild(second + "/infected.txt");
  guard->finalize();
  umount2(second.c_str(), MNT_DETACH);
  ASSERT_TRUE(marked);
  EXPECT_EQ(whileStopped, 0);
  EXPECT_EQ(answeredWhileStopped, 0u);
  EXPECT_EQ(afterStart, EPERM);
}

TEST_F(FanotifyGuardTest, WrittenFileIsVettedAfterCloseAndPostedAsChanged) {
  auto guard = makeGuard();
  const std::string cleanWritten = base_ + "/mnt/first/new-clean.bin";
  EXPECT_EQ(openInChild(cleanWritten, "fresh content"), 0);
  ASSERT_TRUE(waitFor([&] {
    for (const AccessEvent& event : eventsFor(cleanWritten))
      if (event.kind == 2) return true;
    return false;
  }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(changedMutex_);
    return std::find(changed_.begin(), changed_.end(), cleanWritten) != changed_.end();
  }));
  EXPECT_EQ(readAll(cleanWritten), "fresh content");
  guard->finalize();
}

// Thousands of files written in a burst reach the seen queue only when they may be programs:
// the script written after them is queued, where the burst would have filled the queue first.
TEST_F(FanotifyGuardTest, WrittenBurstPostsOnlyItsProgramsAsSeen) {
  auto guard = makeGuard();
  const std::string dir = base_ + "/mnt/first/seen-burst";
  fs::create_directories(dir);
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(dir + "/t" + std::to_string(i) + ".txt");
  const std::string script = dir + "/late.sh";
  auto posted = [this] {
    const FileChangeDispatcherCounters c = dispatcher_.counters();
    return c.seenQueued + c.seenTaken + c.seenCoalesced + c.seenDropped;
  };
  const uint64_t before = posted();
  // Only system calls after the fork: the paths are made before it.
  EXPECT_EQ(inGrandchild([&]() -> int {
              for (const std::string& path : texts) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || write(fd, "words\n", 6) != 6) return 120;
                close(fd);
              }
              const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              if (fd < 0 || write(fd, "#!/bin/sh\n", 10) != 10) return 121;
              close(fd);
              return 0;
            }),
            0);
  // The monitor thread reads the closes in order and posts the change before the seen record.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(changedMutex_);
    return posted() > before && std::find(changed_.begin(), changed_.end(), script) != changed_.end();
  }));
  EXPECT_EQ(posted() - before, 1u);
  EXPECT_EQ(dispatcher_.counters().seenDropped, 0u);
  guard->finalize();
  fs::remove_all(dir);
}

// A temporary file, deleted before its writer closes it: nothing can open it by a name any
// more, so its close raises no scan and no change notice. Its reopen through the writer's
// descriptor is an open of its own, and vetted.
TEST_F(FanotifyGuardTest, FileDeletedBeforeItsCloseAfterWritingIsNotScannedButItsReopenIs) {
  auto guard = makeGuard();
  const std::string temporary = base_ + "/mnt/first/temporary.bin";
  const std::string kept = base_ + "/mnt/first/kept-beside.bin";
  const int reopened = inGrandchild([&]() -> int {
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "bad bytes", 9) != 9 || unlink(temporary.c_str()) != 0) return 120;
    const int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
    const int result = again < 0 ? errno : 0;
    if (again >= 0) close(again);
    close(fd);
    return result;
  });
  EXPECT_EQ(reopened, EPERM);
  // A file written after it, and kept, is scanned at its close: by then the first close was read.
  EXPECT_EQ(openInChild(kept, "clean bytes"), 0);
  ASSERT_TRUE(waitFor([&] {
    for (const AccessEvent& event : eventsFor(kept))
      if (event.kind == 2) return true;
    return false;
  }));
  {
    // Whatever name it would go by now ("(unverified) ... (deleted)").
    std::lock_guard verdicts(verdictMutex);
    for (const AccessEvent& event : verdictEvents) {
      if (event.path.find("temporary.bin") != std::string::npos) {
        EXPECT_NE(event.kind, 2) << event.path;
      }
    }
  }
  // Changes are handled in order: once the kept file's is, an earlier one would have been too.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(changedMutex_);
    return std::count(changed_.begin(), changed_.end(), kept) == 1;
  }));
  {
    std::lock_guard lock(changedMutex_);
    for (const std::string& path : changed_) EXPECT_EQ(path.find("temporary.bin"), std::string::npos) << path;
  }
  guard->finalize();
}

TEST_F(FanotifyGuardTest, MountAddedLaterIsMarkedAndItsRemovalLeavesTheFirst) {
  auto guard = makeGuard();
  const std::string second = base_ + "/mnt/second";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mountImage("second"));
  const bool marked = waitFor([&] { return guard->markedMounts().size() == 2; });
  std::ofstream(second + "/infected.txt") << "bad";  // written by the guard's own process
  const int blocked = openInChild(second + "/infected.txt");
  umount2(second.c_str(), MNT_DETACH);
  const bool dropped = waitFor([&] { return guard->markedMounts().size() == 1; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(marked) << log;
  EXPECT_EQ(blocked, EPERM);
  EXPECT_TRUE(dropped) << log;
  EXPECT_NE(log.find("| INFO  | New mount point: " + second + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | Marking " + second + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | Marked: " + second + " 0,0\n"), std::string::npos) << log;
  EXPECT_EQ(guard->markedMounts(), std::vector<std::string>{base_ + "/mnt/first"});
  EXPECT_EQ(openInChild(base_ + "/mnt/first/infected.txt"), EPERM);
  guard->finalize();
}

// Mounts and unmounts as fast as they come (a watched file system bound and unbound over and
// over): every change is followed, so a file system root mounts meanwhile is marked and its
// detected file blocked, but what the changes bring is said once a second at most per kind, the
// first at once, within the bytes the guard allows them; after a quiet second the next change
// has its line with the count of those held back.
TEST_F(FanotifyGuardTest, MountChurnIsSaidOnceASecondAndEveryChangeIsFollowed) {
  auto guard = makeGuard();
  const std::string first = base_ + "/mnt/first";
  const std::string second = base_ + "/mnt/second";
  const std::string churn = base_ + "/mnt/churn";
  fs::create_directories(churn);
  std::atomic<bool> churning{true};
  std::atomic<int> cycles{0};
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  std::thread churner([&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (churning.load() && std::chrono::steady_clock::now() < end) {
      if (mount(first.c_str(), churn.c_str(), nullptr, MS_BIND, nullptr) != 0) break;
      umount2(churn.c_str(), MNT_DETACH);
      ++cycles;
    }
  });
  std::this_thread::sleep_for(500ms);
  const bool mounted = mountImage("second");
  const auto secondMarked = [&] {
    const std::vector<std::string> points = guard->markedMounts();
    return std::find(points.begin(), points.end(), second) != points.end();
  };
  const bool marked = mounted && waitFor(secondMarked);
  std::ofstream(second + "/infected.txt") << "bad";  // written by the guard's own process
  const int blocked = openInChild(second + "/infected.txt");
  churner.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // The table settles before the quiet second starts.
  ASSERT_TRUE(waitFor([&] { return guard->markedMounts().size() == 2; }));
  const std::string changed = "| INFO  | Possibly new (un)mounts, going to hanlde them.";
  const std::string flood = ::testing::internal::GetCapturedStderr();
  // Which of the churn's last changes were held back depends on how the guard's reads fell, so
  // the count is shown by changes of the test's own: one said at once after a quiet second, one
  // within that second (held back, unless this machine took a second to bring it, when the probe
  // is made again), a quiet second, and the one that must say what was held back.
  const auto change = [&](bool bind) {
    if (bind) {
      if (mount(first.c_str(), churn.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    } else {
      umount2(churn.c_str(), MNT_DETACH);
    }
    const size_t wanted = bind ? 3 : 2;
    return waitFor([&] { return guard->markedMounts().size() == wanted; });
  };
  std::string after;
  bool followed = true;
  for (int probe = 0; probe < 5 && followed; ++probe) {
    std::this_thread::sleep_for(1100ms);
    ::testing::internal::CaptureStderr();
    followed = change(true) && change(false);
    std::this_thread::sleep_for(1100ms);
    followed = followed && change(true) && change(false);
    after = ::testing::internal::GetCapturedStderr();
    if (countOf(after, changed) == 2) break;
  }
  umount2(second.c_str(), MNT_DETACH);
  guard->finalize();
  std::printf("%d bind and unbind cycles in %lld s: %zu bytes of lines\n", cycles.load(),
              static_cast<long long>(seconds.count()), flood.size());

  ASSERT_TRUE(mounted);
  EXPECT_TRUE(marked) << flood;
  EXPECT_EQ(blocked, EPERM);
  ASSERT_GT(cycles.load(), 100) << "too slow a churn to show anything";
  EXPECT_EQ(flood.find(changed + "\n"), flood.find(" | ") + 1) << flood;
  EXPECT_LE(countOf(flood, changed), static_cast<int>(seconds.count()) + 1) << flood;
  EXPECT_LE(countOf(flood, "| INFO  | New mount point: " + churn), static_cast<int>(seconds.count()) + 1) << flood;
  EXPECT_LE(flood.size(), kMountChangeLineBytesPerSecond * static_cast<size_t>(seconds.count() + 1)) << flood;
  EXPECT_TRUE(followed);
  // Said at once, and after the quiet second with what was held back.
  ASSERT_EQ(countOf(after, changed), 2) << after;
  const size_t last = after.rfind(changed);
  EXPECT_EQ(after.substr(last, after.find('\n', last) - last), changed + " (1 more like it held back since the last)")
      << after;
  EXPECT_NE(after.find("| INFO  | New mount point: " + churn), std::string::npos) << after;
}

// The guard sees what an independent fanotify tracer sees: for a scripted workload, every open
// and every close after writing, on the same files.
TEST_F(FanotifyGuardTest, SeesTheOpensAndCloseWritesFatraceSees) {
  if (access("/usr/sbin/fatrace", X_OK) != 0 && access("/usr/bin/fatrace", X_OK) != 0)
    GTEST_SKIP() << "fatrace is not installed";
  const std::string first = base_ + "/mnt/first";
  std::ofstream(first + "/fa-read-1.txt") << "one";
  std::ofstream(first + "/fa-read-2.txt") << "two";
  auto guard = makeGuard();
  const std::string traced = base_ + "/fatrace.out";
  const pid_t tracer = fork();
  if (tracer == 0) {
    if (chdir(first.c_str()) != 0) _exit(126);
    execlp("fatrace", "fatrace", "-c", "-f", "OCW", "-o", traced.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(1s);  // the tracer places its mark
  inGrandchild([&]() -> int {
    for (const char* name : {"fa-read-1.txt", "fa-read-2.txt"}) {
      const int fd = ::open((first + "/" + name).c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
    }
    const int fd = ::open((first + "/fa-written.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!write(fd, "new", 3);
      close(fd);
    }
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return eventsFor(first + "/fa-written.txt").size() == 2; }));
  std::this_thread::sleep_for(500ms);
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  guard->finalize();

  // path -> "O" and/or "CW", as each side saw them.
  std::map<std::string, std::set<std::string>> tracerSaw, guardSaw;
  std::ifstream in(traced);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find("): ");
    const size_t path = line.find(first + "/fa-");
    if (colon == std::string::npos || path == std::string::npos) continue;
    const std::string types = line.substr(colon + 3, path - colon - 3);
    if (types.find('O') != std::string::npos) tracerSaw[line.substr(path)].insert("O");
    if (types.find("CW") != std::string::npos) tracerSaw[line.substr(path)].insert("CW");
  }
  {
    std::lock_guard lock(verdictMutex);
    for (const AccessEvent& event : verdictEvents)
      if (event.path.rfind(first + "/fa-", 0) == 0) guardSaw[event.path].insert(event.kind == 2 ? "CW" : "O");
  }
  EXPECT_EQ(guardSaw.size(), 3u);
  EXPECT_EQ(guardSaw, tracerSaw);
}

// Many openers at once behind a slow verdict: each waits for its answer (holding a descriptor
// in the guard meanwhile), none is let through unscanned, and every opener gets its answer. No
// open waits past the guard's answer bound; an opener that waits without end is ended by a bound
// of its own (on a busy machine the burst has taken over a minute) and fails here, by name,
// instead of running into the test runner's limit.
TEST_F(FanotifyGuardTest, OpenBurstWaitsForTheWorkersAndLosesNoAnswer) {
  constexpr int kChildren = 100;
  constexpr auto kBurstBound = 240s;
  // Built before any fork: an opener allocates nothing.
  std::vector<std::string> files;
  for (int i = 0; i < kBurstFiles; ++i) files.push_back(base_ + "/mnt/first/burst/f" + std::to_string(i));
  // Each opener's longest wait for one open, in microseconds, where the test can read it.
  auto* longestWaitUs = static_cast<std::atomic<int64_t>*>(mmap(
      nullptr, kChildren * sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(longestWaitUs, MAP_FAILED);
  for (int c = 0; c < kChildren; ++c) new (&longestWaitUs[c]) std::atomic<int64_t>(0);
  auto guard = makeGuard();
  verdictDelayMs = 2;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> openers;
  std::atomic<int> failed{0};
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kChildren; ++c) {
    openers.emplace_back([&, c] {
      const int status = inGrandchild([&]() -> int {
        // Past the burst's bound the opener ends, and the test fails below.
        alarm(static_cast<unsigned>(kBurstBound.count()));
        for (int i = c; i < kBurstFiles; i += kChildren) {
          timespec before{}, after{};
          clock_gettime(CLOCK_MONOTONIC, &before);
          const int fd = ::open(files[i].c_str(), O_RDONLY);
          clock_gettime(CLOCK_MONOTONIC, &after);
          const int64_t waited = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_nsec - before.tv_nsec) / 1000;
          if (waited > longestWaitUs[c].load()) longestWaitUs[c].store(waited);
          if (fd < 0) return 1;
          close(fd);
        }
        return 0;
      });
      if (status != 0) ++failed;
    });
  }
  for (std::thread& opener : openers) opener.join();
  const double burstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const FanotifyGuardCounters counters = guard->counters();
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  int64_t longestUs = 0;
  for (int c = 0; c < kChildren; ++c) longestUs = std::max(longestUs, longestWaitUs[c].load());
  munmap(longestWaitUs, kChildren * sizeof(std::atomic<int64_t>));
  // The product's promise is the answer bound of each open, not the burst's wall time, which
  // only the machine's load decides; the burst's own bound (each opener's alarm) only ends a
  // hang, and an opener it ends counts as failed below.
  EXPECT_LE(longestUs, std::chrono::duration_cast<std::chrono::microseconds>(kGuardAnswerBound).count())
      << "an open waited past the guard's answer bound";
  EXPECT_EQ(failed.load(), 0) << "openers whose open was refused, or that were still waiting after "
                              << kBurstBound.count() << " s (" << burstSeconds << " s for the burst)";
  EXPECT_EQ(counters.deniedOverCap, 0u);
  EXPECT_EQ(counters.deniedOverdue, 0u);
  EXPECT_EQ(log.find("Guard queue full"), std::string::npos) << log;
  // Every open went to the verdict (each file is opened once).
  size_t vetted = 0;
  {
    std::lock_guard lock(verdictMutex);
    for (const AccessEvent& event : verdictEvents)
      if (event.path.find("/burst/f") != std::string::npos) ++vetted;
  }
  EXPECT_EQ(vetted, static_cast<size_t>(kBurstFiles));
  EXPECT_GE(counters.answered, static_cast<uint64_t>(kBurstFiles));
  std::printf("burst of %d opens: %.1f s, longest wait %.3f s\n", kBurstFiles, burstSeconds, longestUs / 1e6);
}

// More openers than the guard can hold: every denial is counted, the first is logged at once, and
// when the queue drains the total is logged (the sum of those lines is every denial).
TEST_F(FanotifyGuardTest, DeniedOpensAreCountedAndTheirTotalLoggedWhenTheQueueDrains) {
  constexpr int kOpeners = 40;
  const std::string dir = base_ + "/mnt/first/crowd";
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (int i = 0; i < kOpeners; ++i) {
    files.push_back(dir + "/c" + std::to_string(i));
    std::ofstream(files.back()) << "clean";
  }
  ::testing::internal::CaptureStderr();
  auto guard = makeGuard(true, 2);
  verdictDelayMs = 100;
  std::vector<std::thread> openers;
  std::atomic<uint64_t> deniedSeen{0};
  for (int c = 0; c < kOpeners; ++c)
    openers.emplace_back([&, c] {
      if (inGrandchild([&] { return ::open(files[c].c_str(), O_RDONLY) < 0 ? errno : 0; }) == EPERM) ++deniedSeen;
    });
  for (std::thread& opener : openers) opener.join();
  const bool drained = waitFor([&] { return guard->counters().pending == 0; });
  const FanotifyGuardCounters counters = guard->counters();
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drained);
  EXPECT_GT(deniedSeen.load(), 0u);
  EXPECT_EQ(counters.deniedOverCap, deniedSeen.load());
  uint64_t logged = 0;
  const std::string total = "| INFO  | Guard queue drained; while it was behind: ";
  for (size_t at = log.find(total); at != std::string::npos; at = log.find(total, at + 1))
    logged += std::stoull(log.substr(at + total.size()));
  EXPECT_EQ(logged, deniedSeen.load()) << log;
  EXPECT_NE(log.find("| ERROR | Guard queue full (2): "), std::string::npos) << log;
}

// A verdict slower than the answer bound: the opener is denied at the bound, not when the scan
// ends, and the scan still ends (a clean file found then is let through at its next open).
TEST_F(FanotifyGuardTest, OpenerWaitsNoLongerThanTheAnswerBound) {
  FanotifyGuardOptions options;
  options.mountPrefix = base_ + "/mnt/";
  options.dispatcher = &dispatcher_;
  options.answerBound = 500ms;
  FanotifyAccessGuard guard(options);
  guard.init(&slot_);
  ASSERT_TRUE(guard.waitUntilReady(10s));
  guard.start();
  ASSERT_TRUE(guard.blocksOnOpen()) << "this kernel gives no permission events";
  const std::string file = base_ + "/mnt/first/slow.txt";
  std::ofstream(file) << "clean but slow";
  ::testing::internal::CaptureStderr();
  verdictDelayMs = 3000;
  const auto started = std::chrono::steady_clock::now();
  const int denied = openInChild(file);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(waitFor([&] { return guard.counters().ignoreMarks == 1; }));
  verdictDelayMs = 0;
  const int later = openInChild(file);
  const FanotifyGuardCounters counters = guard.counters();
  guard.finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(denied, EPERM);
  EXPECT_LT(waited, 2500ms);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(counters.deniedOverdue, 1u);
  EXPECT_NE(log.find("| ERROR | Guard answered too late (0.5 s bound): 1 opens denied, 0 written files left for "
                     "their next open so far, until its queue drains\n"),
            std::string::npos)
      << log;
}

}  // namespace
