// The process-exclusion device: binding to the core in either load order, openers registered
// and kept in their state across a detach and a re-attach, the ioctls, the configurable.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/support/ConfigTree.h"
#include "kernel/support/DeviceModules.h"
#include "kernel/support/KernelWorld.h"

#include "tirn-vettingclient.h"

namespace {

int callExport(const char* name) {
  auto function = reinterpret_cast<int (*)()>(ukshim_symbol_address(name));
  return function ? function() : -1;
}
int attach() { return callExport("tirn_pedevice_attach"); }
int detach() { return callExport("tirn_pedevice_detach"); }

class ProcessExclusionDevice : public ::testing::Test {
 protected:
  KernelWorld world;
  std::unique_ptr<DeviceModules> modules = std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_ped"});

  void TearDown() override { modules.reset(); }
};

TEST_F(ProcessExclusionDevice, BindsToTheCoreInEitherLoadOrder) {
  // Loaded after the core: bound at once, holding both modules.
  EXPECT_EQ(kernelLog(), "<6>tirn-pedevice: Attached\n");
  EXPECT_EQ(ukshim_module_pins("tirn_core"), 1);
  EXPECT_EQ(ukshim_module_pins("tirn_linux"), 1);
  EXPECT_EQ(ukshim_module_unload("tirn_core"), -EBUSY);
  EXPECT_EQ(attach(), 0);

  // The core going: it detaches the device first.
  ukshim_log_clear();
  EXPECT_EQ(detach(), 1);
  EXPECT_EQ(detach(), 0);
  EXPECT_EQ(kernelLog(), "<6>tirn-pedevice: Detached\n");
  EXPECT_EQ(ukshim_module_pins("tirn_core"), 0);
  EXPECT_EQ(ukshim_module_pins("tirn_linux"), 0);
  EXPECT_FALSE(elementExists(Tree::Sysctl, "fi/DDPE/device"));
  ASSERT_EQ(ukshim_module_unload("tirn_core"), 0);

  // Without the core nothing binds, and the device cannot be opened.
  EXPECT_EQ(attach(), 0);
  EXPECT_EQ(ukshim_module_pins("tirn_linux"), 0);
  DeviceFile refused("tirn-pe");
  EXPECT_EQ(refused.openError(), -ENODEV);

  // Loaded before the core: the core binds it once up.
  ASSERT_EQ(modules->unload("tirn_ped"), 0);
  ukshim_log_clear();
  ASSERT_EQ(ukshim_module_load("tirn_ped"), 0);
  EXPECT_EQ(ukshim_log_count(), 0u);
  ASSERT_EQ(ukshim_module_load("tirn_core"), 0);
  EXPECT_EQ(attach(), 1);
  EXPECT_EQ(kernelLog(), "<6>tirn-pedevice: Attached\n");
  // Unloading the device while bound lets go of both modules.
  ASSERT_EQ(ukshim_module_unload("tirn_ped"), 0);
  EXPECT_EQ(ukshim_module_pins("tirn_core"), 0);
  EXPECT_EQ(ukshim_misc_minor("tirn-pe"), -1);
}

TEST_F(ProcessExclusionDevice, OpenersKeepTheirStateAcrossDetachAndAttach) {
  DeviceFile active("tirn-pe");
  ASSERT_TRUE(active.isOpen());
  EXPECT_EQ(standInCoreProcessState(1), 0);
  EXPECT_EQ(active.ioctl(TIRN_PE_IOCTL_ACTIVE), 0);
  EXPECT_EQ(standInCoreProcessState(1), 1);
  EXPECT_EQ(active.ioctl(0xFE02u), -ENOTTY);

  struct task_struct* other = ukshim_task_new(77, world.initNs, world.initUts, 0, 1);
  std::unique_ptr<DeviceFile> idle;
  std::thread([&] {
    ukshim_set_current(other);
    idle = std::make_unique<DeviceFile>("tirn-pe");
    ukshim_set_current(nullptr);
  }).join();
  ASSERT_TRUE(idle->isOpen());
  EXPECT_EQ(standInCoreExcludedProcesses(), 2u);
  EXPECT_EQ(idle->ioctl(TIRN_PE_IOCTL_ACTIVE), 0);

  ASSERT_EQ(detach(), 1);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
  // While detached the ioctls only note the state; an unknown one is still refused.
  EXPECT_EQ(idle->ioctl(TIRN_PE_IOCTL_IDLE), 0);
  EXPECT_EQ(active.ioctl(0xFE02u), -ENOTTY);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);

  ASSERT_EQ(attach(), 1);
  EXPECT_EQ(standInCoreExcludedProcesses(), 2u);
  EXPECT_EQ(standInCoreProcessState(1), 1);
  EXPECT_EQ(standInCoreProcessState(77), 0);
  EXPECT_EQ(standInCoreProcessRegistrations(), 4u);

  // Release deregisters; after a detach there is nothing left to deregister.
  idle->close();
  EXPECT_EQ(standInCoreExcludedProcesses(), 1u);
  ASSERT_EQ(detach(), 1);
  active.close();
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
  EXPECT_EQ(attach(), 1);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
}

TEST_F(ProcessExclusionDevice, OpenFailsWhenMemoryOrTheCoreRefuses) {
  ukshim_fail_nth_allocation(1);
  DeviceFile noMemory("tirn-pe");
  EXPECT_EQ(noMemory.openError(), -ENOMEM);
  standInCoreRefuseProcessRegistrations(1);
  DeviceFile refused("tirn-pe");
  EXPECT_EQ(refused.openError(), -ENOMEM);
  standInCoreRefuseProcessRegistrations(0);
  DeviceFile opened("tirn-pe");
  EXPECT_TRUE(opened.isOpen());
}

TEST_F(ProcessExclusionDevice, ConfigurableNumberAndWritableName) {
  const int minor = ukshim_misc_minor("tirn-pe");
  ASSERT_GE(minor, 0);
  EXPECT_EQ(readElement(Tree::Sysctl, "fi/DDPE/deviceName", 256).data, "(empty)\n");
  for (Tree tree : {Tree::Sysctl, Tree::Securityfs}) {
    SCOPED_TRACE(treeName(tree));
    EXPECT_EQ(readElement(tree, "fi/DDPE/device", 64).data, "10," + std::to_string(minor) + "\n");
    EXPECT_EQ(elementMode(tree, "fi/DDPE/device") & 0777, 0444);
    EXPECT_EQ(elementMode(tree, "fi/DDPE/deviceName") & 0777, 0644);
    const std::string name = std::string(200, tree == Tree::Sysctl ? 's' : 'f');
    writeElement(tree, "fi/DDPE/deviceName", name);
    EXPECT_EQ(readElement(tree, "fi/DDPE/deviceName", 256).data, name.substr(0, 127) + "\n");
  }
}

TEST_F(ProcessExclusionDevice, LoadAndUnloadFailures) {
  ASSERT_EQ(modules->unload("tirn_ped"), 0);
  ukshim_log_clear();
  ukshim_misc_refuse_register(-EBUSY);
  EXPECT_EQ(ukshim_module_load("tirn_ped"), -ENOMEM);
  EXPECT_EQ(kernelLog(),
            "<3>tirn-pedevice: Failed to register misc device!\n"
            "<3>tirn-pedevice: Failed to create process excluder!\n");
  ASSERT_EQ(ukshim_module_load("tirn_ped"), 0);
  ukshim_log_clear();
  ukshim_misc_refuse_deregister(-EINVAL);
  ASSERT_EQ(ukshim_module_unload("tirn_ped"), 0);
  EXPECT_EQ(kernelLog(),
            "<3>tirn-pedevice: Failed to unregister character device in destructor!\n"
            "<6>tirn-pedevice: Detached\n");
}

// Openers switching state in parallel while the core binds and unbinds the device.
TEST_F(ProcessExclusionDevice, ParallelOpenersAndRebinding) {
  constexpr int kOpeners = 6, kRounds = 200;
  std::vector<DeviceFile*> files(kOpeners);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> refusals{0}, opened{0};
  for (int i = 0; i < kOpeners; ++i) {
    struct task_struct* task = ukshim_task_new(100 + i, world.initNs, world.initUts, 0, 1);
    threads.emplace_back([&, i, task] {
      ukshim_set_current(task);
      DeviceFile file("tirn-pe");
      ++opened;
      if (!file.isOpen()) {
        ++refusals;
        return;
      }
      for (int round = 0; round < kRounds; ++round)
        if (file.ioctl(round % 2 ? TIRN_PE_IOCTL_IDLE : TIRN_PE_IOCTL_ACTIVE) != 0) ++refusals;
      // Leave it active and open until the binding is over.
      file.ioctl(TIRN_PE_IOCTL_ACTIVE);
      while (!stop) std::this_thread::yield();
      ukshim_set_current(nullptr);
    });
  }
  while (opened < kOpeners) std::this_thread::yield();
  for (int round = 0; round < 50 && refusals == 0; ++round) {
    detach();
    attach();
  }
  // Each opener has made its last ioctl once this has settled; bind once more to compare.
  while (refusals == 0 && standInCoreActiveProcesses() != static_cast<size_t>(kOpeners)) {
    detach();
    attach();
    std::this_thread::yield();
  }
  EXPECT_EQ(standInCoreExcludedProcesses(), static_cast<size_t>(kOpeners - refusals));
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);
}

}  // namespace
