// The kernel-module guard, unchanged, over the modules' own devices and the stand-in core, in
// the cases where the devices' own rules decide the outcome: the group queue shared by the
// eight registered workers, and requests and their answers carried to the core's processPacket.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "common/TempDir.h"
#include "kernel/support/DeviceModules.h"
#include "kernel/support/KernelWorld.h"
#include "kernel/support/ModuleDeviceCalls.h"
#include "protection/support/GuardRequestCases.h"

namespace {

using namespace std::chrono_literals;

// The answer processPacket received for the vetting id, if one came.
std::optional<std::uint32_t> verdictFor(std::uint32_t vettingId) {
  for (size_t i = 0; i < standInCoreVerdictCount(); ++i)
    if (standInCoreVerdict(i).vettingId == vettingId) return standInCoreVerdict(i).response;
  return std::nullopt;
}

void queueForGroupZero(const Bytes& packet) { standInCoreQueue(0, packet.data(), packet.size(), nullptr); }

class GuardOnModules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root.file("tirn")) << "tirn_enable() { :; }\ntirn_disable() { :; }\n";
    options.controlScript = root.file("tirn");
    options.dispatcher = &dispatcher;
    resetRecordingVerdict();
  }
  void TearDown() override {
    // The workers end once their blocked reads fail.
    standInCoreShutDown(1);
    guard.reset();
    EXPECT_EQ(standInCoreClients(), 0u);
    EXPECT_EQ(calls->openFiles(), 0u);
    calls.reset();
    modules.reset();
  }

  void initGuard() {
    guard = std::make_unique<TIRNOnAccessGuard>(options);
    guard->init(&verdictSlot);
    ASSERT_TRUE(guard->waitForReadingWorkers(TIRNOnAccessGuard::kWorkers, 10s));
  }

  KernelWorld world;
  TempDir root;
  std::unique_ptr<DeviceModules> modules =
      std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_vcd", "tirn_ped"});
  std::unique_ptr<ModuleDeviceCalls> calls =
      std::make_unique<ModuleDeviceCalls>(root.path(), world.initNs, world.initUts);
  std::mutex changedMutex;
  std::vector<std::string> changed;
  FileChangeDispatcher dispatcher{{{"recorder",
                                    [this](const std::string& path) {
                                      std::lock_guard lock(changedMutex);
                                      changed.push_back(path);
                                    }}},
                                  {16384, 4096, std::chrono::hours(1), std::chrono::seconds(60)}};
  TIRNGuardOptions options;
  std::unique_ptr<TIRNOnAccessGuard> guard;
};

TEST_F(GuardOnModules, RequestsAndTheirAnswers) {
  initGuard();
  guard->start();
  checkRequestCases(*guard, dispatcher, changedMutex, changed, {queueForGroupZero, verdictFor});
}

TEST_F(GuardOnModules, EightWorkersRegisterAsGroupZeroAndVetSideBySide) {
  ::testing::internal::CaptureStderr();
  initGuard();
  guard->start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | Going to initialize guard...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | All 8 guard threads are up and running.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | Guard initialized.\n"), std::string::npos) << log;

  EXPECT_EQ(standInCoreRegistered(0), 8u);
  EXPECT_EQ(standInCoreRegistered(-1), 8u);
  EXPECT_EQ(standInCoreLastTimeout(), 0u);
  EXPECT_EQ(standInCoreExcludedProcesses(), 8u);
  EXPECT_EQ(standInCoreActiveProcesses(), 8u);

  // Eight closes held in the verdict function at once: the group's queue hands one to each
  // worker.
  holdUntilCallers = 8;
  for (uint32_t i = 0; i < 8; ++i)
    queueForGroupZero(fileRequest({0x1000, 100 + i, 1, 7, 2, 0, 0100644, "/srv/f" + std::to_string(i)}));
  ASSERT_TRUE(standInCoreWaitVerdicts(8, 10000));
  std::set<std::string> names;
  {
    std::lock_guard lock(verdictMutex);
    names.insert(verdictThreads.begin(), verdictThreads.end());
  }
  EXPECT_EQ(names, (std::set<std::string>{"guard_0", "guard_1", "guard_2", "guard_3", "guard_4", "guard_5", "guard_6",
                                          "guard_7"}));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(verdictFor(100 + i), std::optional<std::uint32_t>(0)) << i;
}

}  // namespace
