// The kernel-module guard, unchanged, over the modules' own devices and the stand-in core: its
// eight workers register and exclude themselves, and requests the core queues are answered
// through the real verdict function with a bundle that lists a file's MD5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/TempDir.h"
#include "kernel/support/DeviceModules.h"
#include "kernel/support/KernelWorld.h"
#include "kernel/support/ModuleDeviceCalls.h"
#include "protection/FileChangeDispatcher.h"
#include "protection/TIRNOnAccessGuard.h"
#include "protection/support/VettingRequests.h"
#include "service/support/ScanningTirnGuard.h"

namespace {

using namespace std::chrono_literals;

TEST(KernelModulesGuardTest, WorkersRegisterAndVerdictsReachTheCore) {
  KernelWorld world;
  TempDir root;
  ASSERT_EQ(beginListedScanning(root), "");

  auto modules = std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_vcd", "tirn_ped"});
  auto calls = std::make_unique<ModuleDeviceCalls>(root.path(), world.initNs, world.initUts);
  FileChangeDispatcher dispatcher({});
  auto guard = startScanningTirnGuard(root, dispatcher);
  ASSERT_TRUE(guard);

  EXPECT_EQ(standInCoreRegistered(0), 8u);
  EXPECT_EQ(standInCoreLastTimeout(), 0u);
  EXPECT_EQ(standInCoreExcludedProcesses(), 8u);
  EXPECT_EQ(standInCoreActiveProcesses(), 8u);

  const std::string clean = root.file("clean.bin");
  const std::string infected = root.file("infected.bin");
  std::ofstream(clean, std::ios::binary) << "nothing to see\n";
  std::ofstream(infected, std::ios::binary) << kListedContent;
  FileRequestFields access;
  access.pid = static_cast<int32_t>(getpid());
  const struct {
    uint32_t id;
    std::string path;
    uint32_t operation, openFlags;
  } requests[] = {{1, "/proc/self/status", 1, 0}, {2, clean, 2, 1}, {3, infected, 2, 1}};
  for (const auto& r : requests) {
    access.vettingId = r.id;
    access.path = r.path;
    access.operation = r.operation;
    access.openFlags = r.openFlags;
    const Bytes packet = fileRequest(access);
    standInCoreQueue(0, packet.data(), packet.size(), r.path.c_str());
    ASSERT_TRUE(standInCoreWaitVerdicts(r.id, 20000)) << r.path;
  }
  ASSERT_EQ(standInCoreVerdictCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(standInCoreVerdict(i).vettingId, i + 1);
    EXPECT_EQ(standInCoreVerdict(i).response, i == 2 ? 1u : 0u) << requests[i].path;
  }

  guard->stop();
  standInCoreShutDown(1);
  guard.reset();
  EXPECT_EQ(standInCoreClients(), 0u);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
  EXPECT_EQ(calls->openFiles(), 0u);
  calls.reset();
  modules.reset();
  endScanner();
}

// The devices' own refusals during a worker's set-up: the core turning down the process
// registration fails the exclusion device's open, and turning down the client's registration
// fails the vetting client. Each worker logs its line and gives back what it opened.
TEST(KernelModulesGuardTest, RefusedSetUpEndsEachWorkerWithItsLine) {
  const struct {
    const char* line;
    void (*arrange)();
  } steps[] = {
      {"pe_init error!", [] { standInCoreRefuseProcessRegistrations(1); }},
      {"Failed to initialize vc!", [] { standInCoreRefuseRegistrations(TIRNOnAccessGuard::kWorkers); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    KernelWorld world;
    TempDir root;
    auto modules = std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_vcd", "tirn_ped"});
    auto calls = std::make_unique<ModuleDeviceCalls>(root.path(), world.initNs, world.initUts);
    step.arrange();
    FileChangeDispatcher dispatcher({});
    TIRNGuardOptions options;
    options.controlScript = root.file("tirn");
    options.dispatcher = &dispatcher;
    static AccessVerdictFn verdict = [](const AccessEvent&) { return 0; };
    ::testing::internal::CaptureStderr();
    {
      TIRNOnAccessGuard failing(options);
      failing.init(&verdict);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (failing.liveWorkers() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(failing.liveWorkers(), 0);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (unsigned i = 0; i < TIRNOnAccessGuard::kWorkers; ++i)
      EXPECT_NE(log.find("| ERROR | @@@ thread [" + std::to_string(i) + "] " + step.line + "\n"), std::string::npos)
          << log;
    EXPECT_EQ(standInCoreClients(), 0u);
    EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
    EXPECT_EQ(calls->openFiles(), 0u);
    calls.reset();
    modules.reset();
  }
}

}  // namespace
