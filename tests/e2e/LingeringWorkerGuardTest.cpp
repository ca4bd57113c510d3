// A worker that cannot end: a thread of it waits in the kernel on a FUSE server that does not
// answer (root's manual scan of a file on a mount root made, which the daemon still reads), so a
// kill leaves its process behind with every descriptor it held, the guard's fanotify group among
// them. The supervisor starts the next worker beside it, whose guard vets root's opens on the
// guarded image; and a stop ends the supervisor within seconds, lifts every mark of the group and
// leaves no open waiting on the worker that lingers. The real supervised daemon in a private
// mount namespace, guarding a loop-mounted ext4 image.
//
// The wait is made through a path only this test's daemon takes: a program run from the mount
// would be read by the process monitor of every daemon on the machine (other tests' included,
// whose workers would then linger too), as every process is visible to them.
#include "common/ProcessReaper.h"
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kSource = "/opt/lingering-source";
const char* const kHeldMount = "/opt/lingering-held";

// The worker was killed and its process is still there: its main thread has ended and a thread
// of it waits on the FUSE server.
bool lingers(pid_t worker) { return taskState(worker) == 'Z' && !threadsWaitingOnFuse(worker).empty(); }

class LingeringWorkerGuardTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The detected file stays where it is (its open is denied, nothing is moved).
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
    std::error_code ignored;
    fs::remove_all(kSource, ignored);
    fs::create_directories(kSource);
    fs::create_directories(kHeldMount);
    std::ofstream(std::string(kSource) + "/sample.txt") << "held for root\n";
  }

  // A fresh file of the image (never answered before, so its open raises an event).
  static std::string freshFile(const std::string& name, const std::string& content) {
    const std::string path = std::string(kGuarded) + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0644);
    return path;
  }

  void TearDown() override {
    for (const int fd : connections_) close(fd);
    GuardedImageTest::TearDown();
  }

  // Has a thread of the worker wait on the server: root's manual scan of a file on the mount,
  // asked over a connection of the test's own (the client program would look at the path first,
  // and wait on the server itself). True once the thread waits.
  bool makeWait(int worker) {
    const int fd = connectRaw();
    if (fd < 0) return false;
    connections_.push_back(fd);
    auto request = std::make_unique<ControlMessage>();
    request->type = kManualScanRequest;
    const std::string path = std::string(kHeldMount) + "/sample.txt";
    std::memcpy(request->payload.manualScan.path, path.c_str(), path.size() + 1);
    request->payload.manualScan.pid = getpid();
    if (!sendRecord(fd, *request)) return false;
    const reaper::Waiting waiting("a thread of worker " + std::to_string(worker) + " to wait on the FUSE server");
    return waitFor([&] { return !threadsWaitingOnFuse(worker).empty(); }, 120s);
  }

  // Mounts the server, starts the daemon and has its worker wait on the server. The worker's pid.
  int startWithAWaitingWorker(Daemon& daemon, HoldingFuseMount& mount) {
    EXPECT_EQ(mount.start(kSource, kHeldMount, {.byRoot = true}), "");
    if (!daemon.start()) return -1;
    const std::vector<int> workers = workerPids(daemon.log());
    if (workers.empty() || !waitUntilVetting(daemon, workers.back())) return -1;
    return makeWait(workers.back()) ? workers.back() : -1;
  }

  std::vector<int> connections_;
};

// A worker with a thread waiting on the server, killed by kill -9, or stopped (so that its
// supervisor kills it once its guard's heartbeat has been silent for 10 s): it lingers, the next
// one starts beside it and vets root's opens of fresh files (a clean one read, the detected one
// refused) while the old one still lingers; the supervisor reaps each once the server answers.
TEST_F(LingeringWorkerGuardTest, KilledWorkerThatCannotEndIsReplacedAndOpensGetVerdicts) {
  const struct {
    const char* name;
    int signal;
    const char* logged;  // what the supervisor says of it, besides that it lingers
  } cases[] = {
      {"killed", SIGKILL, ""},
      {"stopped", SIGSTOP, " has not served the guard for 10 s: "},
  };
  // In this order, so that the mount is released (and the workers can end) first.
  Daemon daemon;
  HoldingFuseMount mount;
  int worker = startWithAWaitingWorker(daemon, mount);
  ASSERT_GT(worker, 0) << daemon.log() << mount.heldLog();
  std::vector<int> lingering;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " worker " + std::to_string(worker));
    const std::string name = std::string(c.name) + "-" + std::to_string(worker);
    if (!lingering.empty()) {
      ASSERT_TRUE(makeWait(worker)) << mount.heldLog() << daemon.log();
    }
    const std::string cleanDuring = freshFile(name + "-during.txt", "nothing to see during\n");
    const std::string detectedDuring = freshFile(name + "-during.bin", kHashedContent);
    const size_t started = workerPids(daemon.log()).size();
    ASSERT_EQ(kill(worker, c.signal), 0);
    // Opens made right away wait for the next worker, each within the guard's answer bound; the
    // clean one is read when the next worker is in service in time, else denied at the bound.
    auto early = std::async(std::launch::async, [&] { return openedInChild(cleanDuring, false, 120); });
    auto earlyDetected = std::async(std::launch::async, [&] { return openedInChild(detectedDuring, false, 120); });
    {
      const reaper::Waiting waiting("worker " + std::to_string(worker) + " to linger");
      ASSERT_TRUE(waitFor([&] { return lingers(worker); }, 60s)) << "state " << taskState(worker) << "\n"
                                                                 << daemon.log();
    }
    // The next worker, started while the old one lingers.
    {
      const reaper::Waiting waiting("the next worker while worker " + std::to_string(worker) + " lingers");
      ASSERT_TRUE(waitFor([&] { return workerPids(daemon.log()).size() > started; }, 120s)) << daemon.log();
    }
    const int next = workerPids(daemon.log()).back();
    ASSERT_TRUE(waitUntilVetting(daemon, next)) << daemon.log();
    const std::string log = daemon.log();
    EXPECT_NE(log.find("| ERROR | Server: Client " + std::to_string(worker) + " was killed and has not ended"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Server: Client " + std::to_string(worker) + c.logged), std::string::npos) << log;

    const std::string clean = freshFile(name + "-after.txt", "nothing to see after\n");
    std::string content;
    EXPECT_EQ(openInChild(clean, &content), 0) << daemon.log();
    EXPECT_EQ(content, "nothing to see after\n");
    EXPECT_EQ(openInChild(freshFile(name + "-after.bin", kHashedContent)), EPERM) << daemon.log();
    // All the while the old worker lingered.
    EXPECT_TRUE(lingers(worker)) << "state " << taskState(worker);

    const OpenOutcome earlyOutcome = early.get();
    EXPECT_TRUE(earlyOutcome.result == 0 || earlyOutcome.result == EPERM) << earlyOutcome.result << "\n"
                                                                          << daemon.log();
    EXPECT_EQ(earlyDetected.get().result, EPERM) << daemon.log();
    lingering.push_back(worker);
    worker = next;
  }

  // Once the server answers, the lingering workers end and their ends are logged; no other worker
  // was started meanwhile, and the last one serves on.
  mount.release();
  for (const int old : lingering) {
    EXPECT_TRUE(daemon.waitForLog("| INFO  | Server: Client " + std::to_string(old) + ", left to linger, has ended\n"))
        << daemon.log();
    // Said right after the end, on a line of its own: waited for, not only looked for.
    EXPECT_TRUE(daemon.waitForLog("Server: Client " + std::to_string(old) + " was killed by signal 9")) << daemon.log();
  }
  EXPECT_EQ(workerPids(daemon.log()).size(), std::size(cases) + 1) << daemon.log();
  EXPECT_EQ(openInChild(freshFile("clean-last.txt", "still served\n")), 0) << daemon.log();
}

// SIGTERM to the supervisor while a thread of its worker waits on the server: the worker cannot
// end, yet the supervisor does, within the stop's bound; no process holds a mark of the guard's
// group any more, an open of the image from outside the test's mount namespace returns, read,
// and the next daemon starts.
TEST_F(LingeringWorkerGuardTest, StopWhileTheWorkerCannotEndLiftsEveryMark) {
  Daemon daemon;
  HoldingFuseMount mount;
  const int worker = startWithAWaitingWorker(daemon, mount);
  ASSERT_GT(worker, 0) << daemon.log() << mount.heldLog();
  ASSERT_TRUE(fanotifyHolding(worker).holdsGroup) << "the worker holds no fanotify group";
  ASSERT_FALSE(fanotifyHolding(worker).marks.empty()) << "the worker's group carries no mark";
  const std::string fresh = freshFile("fresh.txt", "nothing to see\n");

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  {
    // The stop's own bound is 10 s; the rest is for a loaded machine.
    const reaper::Waiting waiting("the supervisor to end on SIGTERM");
    EXPECT_TRUE(waitUntilEnded(daemon.pid(), 15s)) << daemon.log();
  }
  // The case in question: the worker lingers, and holds the group still.
  EXPECT_TRUE(lingers(worker)) << "state " << taskState(worker);
  const GroupHolding left = fanotifyHolding(worker);
  EXPECT_TRUE(left.holdsGroup);
  EXPECT_EQ(left.marks, std::vector<std::string>{}) << daemon.log();
  for (const pid_t pid : reaper::descendants()) {
    const GroupHolding holding = fanotifyHolding(pid);
    EXPECT_EQ(holding.marks, std::vector<std::string>{}) << "process " << pid;
  }
  EXPECT_EQ(openFromOutside(fresh), 0) << "an open from outside the namespace did not return, read";
  EXPECT_EQ(openInChild(fresh), 0);
  EXPECT_NE(daemon.log().find("| INFO  | Server: the guard's marks are lifted"), std::string::npos) << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | Server: stopped\n"), std::string::npos) << daemon.log();

  // The next daemon starts while the worker still lingers: it holds no lock of the daemon's.
  {
    Daemon next;
    EXPECT_TRUE(next.start()) << next.log();
    EXPECT_EQ(next.log().find("Another VlCcSvcd"), std::string::npos) << next.log();
    EXPECT_TRUE(lingers(worker)) << "state " << taskState(worker);
  }
  mount.release();
  EXPECT_TRUE(waitUntilEnded(worker, 60s)) << "state " << taskState(worker);
}

}  // namespace
