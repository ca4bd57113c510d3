// A worker that lives but does not serve the guard (stopped here; deadlocked or stuck in a disk
// wait alike): its supervisor notices it has stopped answering, answers what it held, replaces
// it, and no opener waits past the answer bound. The real supervised daemon in a private mount
// namespace, guarding a loop-mounted ext4 image.
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The guard's answer bound, and the slack the test gives a loaded machine on top of it.
constexpr auto kAnswerBound = 30s;
constexpr auto kSlack = 3s;

class StalledWorkerGuardTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The detected file stays where it is (its open is denied, nothing is moved), so it is met
    // again after the stop.
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
  }
};

// The worker is stopped for 40 s while user nobody opens a fresh clean file, or the detected one,
// every 4 s: each open is answered within the answer bound (a clean file read, the detected one
// denied), the supervisor says it replaced the worker, and the next worker refuses the detected
// file again.
TEST_F(StalledWorkerGuardTest, StoppedWorkerIsReplacedAndNoOpenerWaitsPastTheBound) {
  constexpr int kOpeners = 10;
  const std::string detected = std::string(kGuarded) + "/detected.bin";
  std::ofstream(detected, std::ios::binary) << kHashedContent;
  chmod(detected.c_str(), 0644);
  std::vector<std::string> clean;
  // Each opened once: a file answered clean before would be let through without an event.
  for (int i = 0; i < kOpeners; ++i) {
    clean.push_back(std::string(kGuarded) + "/clean" + std::to_string(i) + ".txt");
    std::ofstream(clean.back(), std::ios::binary) << "nothing to see " << i << "\n";
    chmod(clean.back().c_str(), 0644);
  }
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_TRUE(waitUntilVetting(daemon, worker)) << daemon.log();
  ASSERT_EQ(openAsNobody(detected).result, EPERM) << daemon.log();

  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  const auto stopped = Clock::now();
  std::vector<std::future<OpenOutcome>> opens;
  for (int i = 0; i < kOpeners; ++i) {
    std::this_thread::sleep_until(stopped + i * 4s);
    const std::string path = i % 3 == 1 ? detected : clean[i];
    opens.push_back(std::async(std::launch::async, [path] { return openAsNobody(path); }));
  }
  std::this_thread::sleep_until(stopped + 40s);
  // The worker is gone by now; if it were not, it would go on from where it stopped.
  kill(worker, SIGCONT);

  for (int i = 0; i < kOpeners; ++i) {
    SCOPED_TRACE("opener " + std::to_string(i) + ", " + std::to_string(i * 4) + " s into the stop");
    // Each opener has its own watchdog (the child's alarm); this wait is past it.
    ASSERT_EQ(opens[i].wait_for(150s), std::future_status::ready) << "an opener's end";
    const OpenOutcome outcome = opens[i].get();
    EXPECT_LE(outcome.waited, kAnswerBound + kSlack) << daemon.log();
    // Answered by the next worker when it was ready in time, else denied at the bound; never
    // the detected bytes.
    if (i % 3 == 1)
      EXPECT_EQ(outcome.result, EPERM);
    else
      EXPECT_TRUE(outcome.result == 0 || outcome.result == EPERM) << outcome.result;
  }
  const std::string log = daemon.log();
  EXPECT_NE(log.find("| ERROR | Server: Client " + std::to_string(worker) + " has not served the guard for 10 s: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Server: Client " + std::to_string(worker) + " was killed by signal 9"), std::string::npos) << log;

  // The next worker refuses the detected file again and lets a clean one through.
  const int next = lastWorkerPid(daemon.log());
  ASSERT_NE(next, worker) << daemon.log();
  ASSERT_TRUE(waitUntilVetting(daemon, next)) << daemon.log();
  EXPECT_EQ(openAsNobody(detected).result, EPERM) << daemon.log();
  const std::string fresh = std::string(kGuarded) + "/fresh.txt";
  std::ofstream(fresh, std::ios::binary) << "nothing to see\n";
  chmod(fresh.c_str(), 0644);
  EXPECT_EQ(openAsNobody(fresh).result, 0) << daemon.log();
}

}  // namespace
