#include "protection/TIRNOnAccessGuard.h"

#include "protection/FileChangeDispatcher.h"
#include "protection/support/FakeInterceptorDevice.h"
#include "protection/support/GuardRequestCases.h"
#include "protection/support/VettingRequests.h"

#include "common/TempDir.h"

#include "tirn-vettingclient.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The control script as a test stands it in: every call is recorded with the shell that ran
// it, and tirn_enable fails while "fail-enable" exists.
const char* const kStandInScript = R"(
tirn_enable() { echo "enable ${BASH_VERSION:+bash}" >> "$(dirname "${BASH_SOURCE[0]}")/calls"; [[ ! -e "$(dirname "${BASH_SOURCE[0]}")/fail-enable" ]]; }
tirn_disable() { echo "disable ${BASH_VERSION:+bash}" >> "$(dirname "${BASH_SOURCE[0]}")/calls"; }
)";

class TIRNGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.file("tirn")) << kStandInScript;
    options.controlScript = dir.file("tirn");
    options.dispatcher = &dispatcher;
    resetRecordingVerdict();
  }
  void TearDown() override {
    // The workers end once their blocked reads are woken.
    device.shutDown();
    guard.reset();
  }

  // Makes the guard, starts its workers and waits for all eight to read.
  void initGuard() {
    guard = std::make_unique<TIRNOnAccessGuard>(options);
    guard->init(&verdictSlot);
    ASSERT_TRUE(guard->waitForReadingWorkers(TIRNOnAccessGuard::kWorkers, 10s));
  }

  std::string calls() { return readFile(dir.file("calls")); }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<AccessEvent> events() { return recordedEvents(); }

  TempDir dir;
  FakeInterceptorDevice device{dir.path()};
  FileChangeDispatcher dispatcher{std::vector<FileChangeListener>{}};
  TIRNGuardOptions options;
  std::unique_ptr<TIRNOnAccessGuard> guard;
};

// Each set-up step that fails ends every worker with its own line, releasing what it opened.
TEST_F(TIRNGuardTest, FailedSetUpStepEndsEachWorkerWithItsLine) {
  // The process-exclusion device goes active on its own open, then again for the worker:
  // only the second time fails.
  static std::mutex activeMutex;
  static std::map<int, int> activeCalls;  // per descriptor
  static const InterceptorDeviceCalls* underlying = nullptr;
  const struct {
    const char* line;
    std::function<void(FakeInterceptorDevice&, InterceptorDeviceCalls&)> arrange;
  } steps[] = {
      {"pe_init error!",
       [](FakeInterceptorDevice& device, InterceptorDeviceCalls&) { device.failIoctl(TIRN_PE_IOCTL_IDLE, EIO); }},
      {"pe_active error!",
       [](FakeInterceptorDevice& device, InterceptorDeviceCalls& wrapped) {
         underlying = &device.calls();
         activeCalls.clear();
         wrapped = device.calls();
         wrapped.ioctl = [](void* context, int fd, unsigned long request, void* argument) {
           if (request == TIRN_PE_IOCTL_ACTIVE) {
             std::lock_guard lock(activeMutex);
             if (++activeCalls[fd] == 2) {
               errno = EIO;
               return -1;
             }
           }
           return underlying->ioctl(context, fd, request, argument);
         };
         // A descriptor number is used again after its close: its count starts over.
         wrapped.close = [](void* context, int fd) {
           {
             std::lock_guard lock(activeMutex);
             activeCalls.erase(fd);
           }
           return underlying->close(context, fd);
         };
         setInterceptorDeviceCalls(&wrapped);
       }},
      {"Failed to initialize vc!",
       [](FakeInterceptorDevice& device, InterceptorDeviceCalls&) {
         device.failIoctl(TIRN_VC_IOCTL_SETWAITTIMEOUT, EIO);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    TempDir otherDir;
    FakeInterceptorDevice other(otherDir.path());
    InterceptorDeviceCalls wrapped;
    step.arrange(other, wrapped);
    ::testing::internal::CaptureStderr();
    {
      TIRNOnAccessGuard failing(options);
      failing.init(&verdictSlot);
      EXPECT_TRUE(waitFor([&] { return failing.liveWorkers() == 0; }));
      other.shutDown();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (unsigned i = 0; i < 8; ++i) {
      EXPECT_NE(log.find("| ERROR | @@@ thread [" + std::to_string(i) + "] " + step.line + "\n"), std::string::npos)
          << log;
    }
    EXPECT_EQ(countOf(log, "] Cleaning up things and exiting.\n"), 8) << log;
    EXPECT_EQ(other.openDescriptors(), 0u);
  }
}

TEST_F(TIRNGuardTest, ThreadCreationIsRetriedABoundedNumberOfTimes) {
  int calls = 0;
  options.spawnAttempts = 3;
  options.spawnPause = 1ms;
  // Calls 3 and 4 are worker 2's first tries; 8 to 10 are all of worker 5's.
  options.createThread = [&calls](pthread_t* thread, void* (*body)(void*), void* argument) {
    ++calls;
    if (calls == 3 || calls == 4 || (calls >= 8 && calls <= 10)) return EAGAIN;
    return pthread_create(thread, nullptr, body, argument);
  };
  guard = std::make_unique<TIRNOnAccessGuard>(options);
  ::testing::internal::CaptureStderr();
  guard->init(&verdictSlot);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(countOf(log, "| ERROR | Spawning thread 2 failed!\n"), 2) << log;
  EXPECT_EQ(countOf(log, "| ERROR | Spawning thread 5 failed!\n"), 3) << log;
  EXPECT_NE(log.find("| INFO  | All 7 guard threads are up and running.\n"), std::string::npos) << log;
  EXPECT_TRUE(guard->waitForReadingWorkers(7, 10s));
  EXPECT_EQ(guard->liveWorkers(), 7);
}

// A device whose reads keep failing does not make the workers spin.
TEST_F(TIRNGuardTest, WorkersBackOffWhileReadsKeepFailing) {
  initGuard();
  const size_t before = device.flagsAtReads().size();
  device.shutDown();
  std::this_thread::sleep_for(600ms);
  const size_t reads = device.flagsAtReads().size() - before;
  // Pauses of 1, 2, 4 ... 512 ms: about ten reads a worker in this time, not thousands.
  EXPECT_GE(reads, 8u);
  EXPECT_LE(reads, 8u * 14) << reads;
}

// ---- Start, stop, finalize and the control script ----

TEST_F(TIRNGuardTest, StartAndStopSwitchInterceptionThroughBash) {
  guard = std::make_unique<TIRNOnAccessGuard>(options);
  ::testing::internal::CaptureStderr();
  guard->start();
  guard->stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | Guard is Not initialized yet, returning from start...\n"), std::string::npos);
  EXPECT_NE(log.find("| INFO  | Guard is Not initialized yet, returning from stop...\n"), std::string::npos);
  EXPECT_EQ(calls(), "");

  guard->init(&verdictSlot);
  ASSERT_TRUE(guard->waitForReadingWorkers(8, 10s));
  EXPECT_FALSE(guard->isActive());
  ::testing::internal::CaptureStderr();
  guard->start();
  guard->start();  // already vetting: nothing
  EXPECT_TRUE(guard->isActive());
  guard->finalize();  // while vetting: only logs
  guard->stop();
  guard->stop();
  EXPECT_FALSE(guard->isActive());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls(), "enable bash\ndisable bash\n");
  EXPECT_NE(log.find("| INFO  | Start called...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | All threads signaled to do their work!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | Guard is running, Stop it first.\n"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "| INFO  | Going to stop Guard...\n"), 1) << log;

  // Finalized while paused: start only logs, the workers keep answering.
  guard->finalize();
  ::testing::internal::CaptureStderr();
  guard->start();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("returning from start..."), std::string::npos);
  device.queuePacket(fileRequest({0x1000, 9, 1, 1, 2, 1, 0100644, "/srv/a"}));
  EXPECT_TRUE(waitFor([&] { return responseFor(device.writes(), 9) == std::optional<uint32_t>(0); }));
  EXPECT_TRUE(events().empty());
}

// A control script that fails keeps the guard paused: said once per streak of failures, tried
// again no sooner than the retry period.
TEST_F(TIRNGuardTest, FailingEnableKeepsTheGuardPaused) {
  options.enableRetryPeriod = 1000ms;
  std::ofstream(dir.file("fail-enable")) << "";
  guard = std::make_unique<TIRNOnAccessGuard>(options);
  guard->init(&verdictSlot);
  ::testing::internal::CaptureStderr();
  guard->start();
  guard->start();
  EXPECT_FALSE(guard->isActive());
  EXPECT_EQ(calls(), "enable bash\n");
  std::this_thread::sleep_for(1100ms);
  guard->start();
  EXPECT_FALSE(guard->isActive());
  EXPECT_EQ(calls(), "enable bash\nenable bash\n");
  std::filesystem::remove(dir.file("fail-enable"));
  guard->start();  // within the period: not tried
  EXPECT_FALSE(guard->isActive());
  std::this_thread::sleep_for(1100ms);
  guard->start();
  EXPECT_TRUE(guard->isActive());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "| ERROR | Control script " + dir.file("tirn") +
                             " failed to run tirn_enable (status 1), the guard stays paused\n"),
            1)
      << log;
  EXPECT_EQ(countOf(log, "| INFO  | Start called...\n"), 1) << log;

  // A missing script fails the same way.
  guard->stop();
  std::filesystem::remove(dir.file("tirn"));
  guard->start();
  EXPECT_FALSE(guard->isActive());
}

}  // namespace
