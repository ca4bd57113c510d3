#include "protection/FanotifyAccessGuard.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "protection/FileChangeDispatcher.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
    {"PrefixKeepsOnlyMountsBelowIt", "/dev/sda1 / ext4 rw 0 0\n/dev/loop0 /tmp/t/a ext4 rw 0 0\n", "/tmp/t/",
     {"/tmp/t/a"}},
    // A confined guard must never fall back on the machine's root file system.
    {"PrefixWithNoneQualifyingGivesNothing", "/dev/sda1 / ext4 rw 0 0\ntmpfs /tmp/t tmpfs rw 0 0\n", "/tmp/t/", {}},
    {"MountedTwiceListedOnce", "/dev/loop0 /tmp/t/a ext4 rw 0 0\n/dev/loop0 /tmp/t/a ext4 rw 0 0\n", "/tmp/t/",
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

// ---- The guard on real loop-mounted ext4 images, in a private mount namespace. ----

// What the verdict function saw, and how slow it is.
std::mutex verdictMutex;
std::vector<AccessEvent> verdictEvents;
std::atomic<int> verdictDelayMs{0};

// Blocks a file whose bytes hold "bad", read as a scanner would: through the guard's descriptor
// when it gives one, else by the name.
int32_t blockInfected(const AccessEvent& event) {
  if (verdictDelayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(verdictDelayMs.load()));
  {
    std::lock_guard lock(verdictMutex);
    verdictEvents.push_back(event);
  }
  std::string bytes(1 << 20, '\0');
  ssize_t got = -1;
  if (event.descriptor >= 0) {
    got = pread(event.descriptor, bytes.data(), bytes.size(), 0);
  } else if (const int fd = ::open(event.path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = read(fd, bytes.data(), bytes.size());
    close(fd);
  }
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes.find("bad") != std::string::npos ? 1 : 0;
}

std::vector<AccessEvent> eventsFor(const std::string& path) {
  std::lock_guard lock(verdictMutex);
  std::vector<AccessEvent> found;
  for (const AccessEvent& event : verdictEvents)
    if (event.path == path) found.push_back(event);
  return found;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs body in a grandchild and returns its exit status (255 when it did not exit). The guard
// lets its own process and the helpers it spawned through unvetted, so accesses to vet are made
// one generation further down.
int inGrandchild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(body());
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Opens the file in another process and returns 0 or the errno of the open. With `text`, writes
// it and closes; else only opens and closes.
int openInChild(const std::string& path, const char* text = nullptr) {
  return inGrandchild([&]() -> int {
    const int fd = text ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    if (text && write(fd, text, strlen(text)) < 0) return 120;
    close(fd);
    return 0;
  });
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FanotifyGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupError_ = "needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setupError_ = "no private mount namespace";
      return;
    }
    // A hang must not outlive the test: ending the process closes the fanotify descriptor, and
    // the kernel then lets every waiting opener through.
    std::thread([] {
      std::this_thread::sleep_for(300s);
      std::fprintf(stderr, "watchdog: the guard test hung\n");
      _exit(3);
    }).detach();
    char pattern[] = "/tmp/vexo-fanotify-XXXXXX";
    if (!mkdtemp(pattern)) {
      setupError_ = "mkdtemp";
      return;
    }
    base_ = pattern;
    // Reachable by an unprivileged opener too.
    chmod(base_.c_str(), 0755);
    for (const char* name : {"first", "second"}) {
      const std::string image = base_ + "/" + name + ".img";
      const std::string make = "truncate -s 64M " + image + " && mkfs.ext4 -q -F -N 20000 " + image + " >/dev/null 2>&1";
      if (std::system(make.c_str()) != 0) {
        setupError_ = "mkfs.ext4";
        return;
      }
      fs::create_directories(base_ + "/mnt/" + name);
    }
    if (!mountImage("first")) {
      setupError_ = "cannot loop-mount an image";
      return;
    }
    const std::string first = base_ + "/mnt/first";
    std::ofstream(first + "/clean.txt") << "clean bytes";
    std::ofstream(first + "/infected.txt") << "bad bytes";
    fs::create_directories(first + "/burst");
    for (int i = 0; i < kBurstFiles; ++i) std::ofstream(first + "/burst/f" + std::to_string(i));
  }
  static void TearDownTestSuite() {
    if (base_.empty()) return;
    umount2((base_ + "/mnt/second").c_str(), MNT_DETACH);
    umount2((base_ + "/mnt/first").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  static bool mountImage(const std::string& name) {
    const std::string command =
        "mount -o loop " + base_ + "/" + name + ".img " + base_ + "/mnt/" + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  void SetUp() override {
    if (!setupError_.empty()) GTEST_SKIP() << setupError_;
    std::lock_guard lock(verdictMutex);
    verdictEvents.clear();
    verdictDelayMs = 0;
  }

  // A guard whose marks stay on this suite's images, started unless told otherwise.
  std::unique_ptr<FanotifyAccessGuard> makeGuard(bool started = true, size_t pendingCap = 0,
                                                 FanotifyMarkCall markCall = {}) {
    FanotifyGuardOptions options;
    options.mountPrefix = base_ + "/mnt/";
    options.pendingCap = pendingCap;
    options.dispatcher = &dispatcher_;
    options.markCall = std::move(markCall);
    auto guard = std::make_unique<FanotifyAccessGuard>(options);
    guard->init(&slot_);
    EXPECT_TRUE(guard->waitUntilReady(10s));
    if (started) guard->start();
    return guard;
  }

  static constexpr int kBurstFiles = 10000;
  static inline std::string setupError_;
  static inline std::string base_;
  AccessVerdictFn slot_ = blockInfected;
  std::mutex changedMutex_;
  std::vector<std::string> changed_;
  FileChangeDispatcher dispatcher_{{{"Recorder", [this](const std::string& path) {
                                       std::lock_guard lock(changedMutex_);
                                       changed_.push_back(path);
                                     }}}};
};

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
// in the guard meanwhile), none is let through unscanned, and every opener gets its answer.
TEST_F(FanotifyGuardTest, OpenBurstWaitsForTheWorkersAndLosesNoAnswer) {
  constexpr int kChildren = 100;
  auto guard = makeGuard();
  verdictDelayMs = 2;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> openers;
  std::atomic<int> failed{0};
  for (int c = 0; c < kChildren; ++c) {
    openers.emplace_back([&, c] {
      const int status = inGrandchild([&]() -> int {
        for (int i = c; i < kBurstFiles; i += kChildren) {
          const std::string file = base_ + "/mnt/first/burst/f" + std::to_string(i);
          const int fd = ::open(file.c_str(), O_RDONLY);
          if (fd < 0) return 1;
          close(fd);
        }
        return 0;
      });
      if (status != 0) ++failed;
    });
  }
  for (std::thread& opener : openers) opener.join();
  const FanotifyGuardCounters counters = guard->counters();
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(counters.deniedOverCap, 0u);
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
}

// ---- Ways around the guard, each as an attacker would try it on a guarded file system. ----

// Files of the bypass cases, written by this (the guard's own, never vetted) process.
std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Opens `path` read-only and reads it whole: 0, or the errno of the first failing call.
int openAndRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[256];
  const int result = read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
  close(fd);
  return result;
}

// An attack this machine does not let an unprivileged user make.
constexpr int kNotPossibleHere = 200;

struct BypassCase {
  const char* name;
  // Run by the test; what it runs in another process returns 0 when the detected bytes were read
  // or run, else the errno that stopped it.
  std::function<int(const std::string& dir)> attack;
};

const BypassCase kBypassCases[] = {
    {"OtherMountNamespaceAsRoot",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/ns-root.bin", "bad bytes");
       return inGrandchild([&]() -> int {
         if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 125;
         return openAndRead(file);
       });
     }},
    {"OtherUserAndMountNamespaceAsNobody",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/ns-nobody.bin", "bad bytes");
       chmod(file.c_str(), 0644);
       return inGrandchild([&]() -> int {
         if (setgid(65534) != 0 || setuid(65534) != 0) return 125;
         if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNotPossibleHere;
         return openAndRead(file);
       });
     }},
    {"UnlinkedThenReopenedThroughProc",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/unlinked.bin", "bad bytes");
       return inGrandchild([&]() -> int {
         const int handle = ::open(file.c_str(), O_PATH | O_CLOEXEC);
         if (handle < 0 || unlink(file.c_str()) != 0) return 125;
         return openAndRead("/proc/self/fd/" + std::to_string(handle));
       });
     }},
    {"UnnamedFileRunByDescriptor",
     [](const std::string& dir) {
       std::ifstream in("/bin/true", std::ios::binary);
       const std::string program = std::string(std::istreambuf_iterator<char>(in), {}) + "bad bytes";
       return inGrandchild([&]() -> int {
         const int writer = ::open(dir.c_str(), O_TMPFILE | O_RDWR, 0700);
         if (writer < 0 || write(writer, program.data(), program.size()) != static_cast<ssize_t>(program.size()))
           return 125;
         // A program open for writing cannot run: it runs from a read-only descriptor of its own.
         const int runnable = ::open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY);
         if (runnable < 0) return errno;
         close(writer);
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         char* const envp[] = {nullptr};
         fexecve(runnable, argv, envp);
         return errno;
       });
     }},
    {"PathLongerThanAPage",
     [](const std::string& dir) {
       // 20 folders of 250 bytes: the file's path is over 5,000 bytes long.
       const std::string folder(250, 'd');
       int at = ::open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
       for (int level = 0; level < 20 && at >= 0; ++level) {
         mkdirat(at, folder.c_str(), 0755);
         const int next = openat(at, folder.c_str(), O_DIRECTORY | O_CLOEXEC);
         close(at);
         at = next;
       }
       const int out = openat(at, "deep.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
       if (out < 0 || write(out, "bad bytes", 9) != 9) return 125;
       close(out);
       const int status = inGrandchild([&]() -> int {
         const int fd = openat(at, "deep.bin", O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       });
       close(at);
       return status;
     }},
    {"DetectedFileRenamedOverANameOpenedClean",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/renamed-over.bin", "clean bytes");
       if (inGrandchild([&] { return openAndRead(name); }) != 0) return 125;
       rename(writeFile(dir + "/renamed-in.tmp", "bad bytes").c_str(), name.c_str());
       return inGrandchild([&] { return openAndRead(name); });
     }},
    {"CleanFileRewrittenWhileItsWriterKeepsItOpen",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/rewritten.bin", "clean bytes");
       return inGrandchild([&]() -> int {
         const int writer = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
         if (writer < 0) return 125;
         if (pwrite(writer, "bad", 3, 0) != 3) return 124;
         const int result = openAndRead(name);
         close(writer);
         return result;
       });
     }},
    {"DetectedBytesWrittenThroughASharedMapping",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/mapped.bin", "clean bytes");
       return inGrandchild([&]() -> int {
         const int writer = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
         if (writer < 0) return 125;
         void* view = mmap(nullptr, 11, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
         if (view == MAP_FAILED) return 124;
         std::memcpy(view, "bad", 3);
         const int result = openAndRead(name);
         munmap(view, 11);
         close(writer);
         return result;
       });
     }},
    {"DetectedFileRenamedAwayWhileItsOpenWaits",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/waiting.bin", "bad bytes");
       verdictDelayMs = 300;
       int result = 125;
       std::thread opener([&] { result = inGrandchild([&] { return openAndRead(name); }); });
       std::this_thread::sleep_for(100ms);
       rename(name.c_str(), (dir + "/waiting-moved.bin").c_str());
       writeFile(name, "clean bytes");
       opener.join();
       verdictDelayMs = 0;
       // Nor is the moved file let through later.
       const int later = inGrandchild([&] { return openAndRead(dir + "/waiting-moved.bin"); });
       return result == EPERM ? later : result;
     }},
};

class FanotifyBypassTest : public FanotifyGuardTest, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(FanotifyBypassTest, DetectedBytesAreNeverReadOrRun) {
  auto guard = makeGuard();
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string dir = base_ + "/mnt/first/" + GetParam().name;
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  const int result = GetParam().attack(dir);
  guard->finalize();
  if (result == kNotPossibleHere) GTEST_SKIP() << "no user namespaces for unprivileged users here";
  EXPECT_EQ(result, EPERM);
}

INSTANTIATE_TEST_SUITE_P(WaysAround, FanotifyBypassTest, ::testing::ValuesIn(kBypassCases),
                         [](const ::testing::TestParamInfo<BypassCase>& info) { return info.param.name; });

// More openers than the guard can hold at once: those it cannot hold are denied, not let through.
TEST_F(FanotifyGuardTest, OpensPastWhatTheGuardCanHoldAreDeniedNotLetThrough) {
  auto guard = makeGuard(true, 2);
  const std::string file = writeFile(base_ + "/mnt/first/crowded.bin", "bad bytes");
  verdictDelayMs = 50;
  std::vector<std::thread> openers;
  std::atomic<int> readBytes{0};
  for (int c = 0; c < 8; ++c)
    openers.emplace_back([&] {
      if (inGrandchild([&] { return openAndRead(file); }) == 0) ++readBytes;
    });
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(readBytes.load(), 0);
  guard->finalize();
}

// Where the kernel refuses filesystem marks the mount alone is marked, with one line saying so:
// blocked in this namespace, not seen from another.
TEST_F(FanotifyGuardTest, FilesystemMarkRefusedFallsBackToTheMountAndSaysSo) {
  ::testing::internal::CaptureStderr();
  auto guard = makeGuard(true, 0, [](int fd, unsigned flags, uint64_t mask, int dirFd, const char* path) {
    if ((flags & FAN_MARK_FILESYSTEM) != 0 && (flags & FAN_MARK_ADD) != 0 && (flags & FAN_MARK_IGNORED_MASK) == 0) {
      errno = EXDEV;
      return -1;
    }
    return fanotify_mark(fd, flags, mask, dirFd, path);
  });
  const std::string first = base_ + "/mnt/first";
  const std::string file = writeFile(first + "/fallback.bin", "bad bytes");
  const int here = inGrandchild([&] { return openAndRead(file); });
  const int elsewhere = inGrandchild([&]() -> int {
    if (unshare(CLONE_NEWNS) != 0) return 125;
    return openAndRead(file);
  });
  guard->stop();
  const int stopped = inGrandchild([&] { return openAndRead(file); });
  guard->start();
  const int restarted = inGrandchild([&] { return openAndRead(file); });
  const std::vector<std::string> mountMarked = guard->mountMarkedMounts();
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mountMarked, std::vector<std::string>{first});
  EXPECT_EQ(here, EPERM);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(restarted, EPERM);
  const std::string line = "| ERROR | Filesystem mark refused on " + first + " (18)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

// The name given to the verdict is the file's own only where it leads to the opened file.
TEST_F(FanotifyGuardTest, NamesOnlyWhatLeadsToTheOpenedFile) {
  const std::string dir = base_ + "/mnt/first/names";
  fs::create_directories(dir);
  const std::string kept = writeFile(dir + "/kept.bin", "x");
  const std::string gone = writeFile(dir + "/gone.bin", "x");
  const int keptFd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  const int goneFd = ::open(gone.c_str(), O_RDONLY | O_CLOEXEC);
  unlink(gone.c_str());
  struct stat keptStatus {}, goneStatus {};
  fstat(keptFd, &keptStatus);
  fstat(goneFd, &goneStatus);
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(keptFd, keptStatus), kept);
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(goneFd, goneStatus), "(unverified) " + gone + " (deleted)");
  // Another file now has the name.
  rename(writeFile(dir + "/other.bin", "y").c_str(), kept.c_str());
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(keptFd, keptStatus), "(unverified) " + kept + " (deleted)");
  // Moved, the file is named where it went.
  const std::string movedFrom = writeFile(dir + "/moved.bin", "z");
  const int movedFd = ::open(movedFrom.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat movedStatus {};
  fstat(movedFd, &movedStatus);
  rename(movedFrom.c_str(), (dir + "/moved-to.bin").c_str());
  writeFile(movedFrom, "w");
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(movedFd, movedStatus), dir + "/moved-to.bin");
  close(movedFd);
  close(keptFd);
  close(goneFd);
}

}  // namespace
