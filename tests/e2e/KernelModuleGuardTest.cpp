// The guard choice end to end: with the kernel modules' control script present (a stand-in in
// the private namespace's /opt that records its calls), the real daemon picks the kernel-module
// guard. This machine has no interceptor devices, so every worker stops at its first step.
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const char* const kScript = "/opt/quorvex/tirn/tirn";
const char* const kCalls = "/opt/tirn-calls";

// Records each call with the shell that ran it; tirn_enable fails with `enableStatus`.
void writeStandInScript(int enableStatus) {
  fs::create_directories("/opt/quorvex/tirn");
  std::ofstream(kScript) << "tirn_enable() { echo \"enable ${BASH_VERSION:+bash}\" >> " << kCalls << "; return "
                         << enableStatus << "; }\n"
                         << "tirn_disable() { echo \"disable ${BASH_VERSION:+bash}\" >> " << kCalls << "; }\n";
}

class KernelModuleGuardTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    std::error_code ignored;
    fs::remove(kCalls, ignored);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all("/opt/quorvex/tirn", ignored);
    fs::remove(kCalls, ignored);
  }
};

TEST_F(KernelModuleGuardTest, DaemonPicksTheGuardAndSwitchesInterceptionOnThroughBash) {
  writeStandInScript(0);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | All threads signaled to do their work!\n")) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("] Cleaning up things and exiting.\n", 8)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("| INFO  | Going to initializing TIRN mode on access guard...\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Fanotify"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | All 8 guard threads are up and running.\n"), std::string::npos) << log;
  for (int i = 0; i < 8; ++i)
    EXPECT_NE(log.find("| ERROR | @@@ thread [" + std::to_string(i) + "] pe_init error!\n"), std::string::npos) << log;
  EXPECT_EQ(readWholeFile(kCalls), "enable bash\n");
  // The service keeps asking for the guard to run; it already does.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(readWholeFile(kCalls), "enable bash\n");
}

TEST_F(KernelModuleGuardTest, FailingEnableKeepsTheGuardPaused) {
  writeStandInScript(3);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog(std::string("| ERROR | Control script ") + kScript +
                                " failed to run tirn_enable (status 3), the guard stays paused\n"))
      << daemon.log();
  // Asked again every second, it is tried no more than once a minute and said once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log, "failed to run tirn_enable"), 1) << log;
  EXPECT_EQ(log.find("Start called..."), std::string::npos) << log;
  EXPECT_EQ(readWholeFile(kCalls), "enable bash\n");
}

}  // namespace
