// The platform module: its load and unload, its parameter and information, the exported table
// the other modules reach it through, and a load that runs out of memory at each step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ukshim/ukshim.h>

#include "kernel/support/ConfigTree.h"
#include "kernel/support/KernelBridge.h"
#include "kernel/support/KernelWorld.h"
#include "kernel/support/PlatformBridge.h"

namespace {

constexpr int kENOMEM = 12, kEINVAL = 22, kEFAULT = 14;

// The text is null for an index past the last line, and a std::string must not be built from null.
std::string logLine(size_t i) { return ukshim_log_text(i) ? ukshim_log_text(i) : ""; }

class TirnLinux : public ::testing::Test {
 protected:
  // The system root needs the initial process.
  void SetUp() override {
    world = std::make_unique<KernelWorld>();
    // The parameter belongs to the module and survives an unload, so it is put back to 0 both here
    // and in TearDown, whatever a test or a failed assertion left.
    ASSERT_EQ(ukshim_module_param_set("tirn_linux", "noprocfs", "0"), 0);
  }
  void TearDown() override {
    ukshim_module_param_set("tirn_linux", "noprocfs", "0");
    // Tests end with the module unloaded or never loaded, so entries still counted here were left
    // behind by it.
    EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
    EXPECT_EQ(ukshim_securityfs_entry_count(), 0u);
    world.reset();
  }
  std::unique_ptr<KernelWorld> world;
};

TEST_F(TirnLinux, ModuleInformationAndParameter) {
  EXPECT_STREQ(ukshim_module_info("tirn_linux", "version"), "0.1");
  EXPECT_STREQ(ukshim_module_info("tirn_linux", "license"), "GPL");
  EXPECT_NE(ukshim_module_info("tirn_linux", "author"), nullptr);
  EXPECT_NE(ukshim_module_info("tirn_linux", "description"), nullptr);
  EXPECT_EQ(ukshim_module_param_perm("tirn_linux", "noprocfs"), 0400);
  EXPECT_STREQ(ukshim_module_param_desc("tirn_linux", "noprocfs"), "Do not register procfs configurator");
  // An int parameter takes what insmod would parse as one.
  for (const char* bad : {"yes", "", "1x", "2147483648"})
    EXPECT_EQ(ukshim_module_param_set("tirn_linux", "noprocfs", bad), -kEINVAL) << bad;
  // 2147483647 is the largest int, and one more was refused above; 0x10 shows that a hexadecimal
  // prefix is understood. The last value accepted stays set until TearDown.
  for (const char* good : {"-1", "0x10", "2147483647"})
    EXPECT_EQ(ukshim_module_param_set("tirn_linux", "noprocfs", good), 0) << good;
}

TEST_F(TirnLinux, LoadPublishesThePortabilityTable) {
  ASSERT_EQ(ukshim_module_load("tirn_linux"), 0);
  EXPECT_EQ(ukshim_log_count(), 0u);
  // Null while the module is not loaded, as checked after the unload below, hence the assertion
  // before its use.
  IConfigurator* configurator = bridgePortabilityConfigurator();
  ASSERT_NE(configurator, nullptr);
  EXPECT_NE(bridgePortabilitySystemRoot(), nullptr);
  EXPECT_TRUE(bridgePortabilityFactoriesAnswer());
  BridgeSystemRoot* root = bridgePortabilitySystemRootObject();
  EXPECT_EQ(root->directoryEntry(root->object), world->root);
  EXPECT_EQ(root->mountPoint(root->object), world->rootMnt);
  BridgeFile* file = bridgeFactoryNewFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->open(file->object, "/etc/passwd", 0, true), 0);
  // The factory hands the file over to the caller, who gives it back through its own release
  // function.
  file->release(file->object);

  // A device publishes its numbers through the handed-out configurator, in both trees.
  const TestElementSpec device[] = {{"device", "10,58", 16, 0, 1}};
  TestConfigurable* item = testConfigurableNew("DDVC", device, 1);
  ASSERT_EQ(bridgeAttach(configurator, 4, item), 0);
  EXPECT_EQ(readElement(Tree::Sysctl, "fi/DDVC/device", 64).data, "10,58\n");
  EXPECT_EQ(readElement(Tree::Securityfs, "fi/DDVC/device", 64).data, "10,58\n");
  // Detached before it is freed, since the configurator refers to the item for as long as it is
  // attached.
  bridgeDetach(configurator, item);
  testConfigurableFree(item);

  EXPECT_EQ(ukshim_module_unload("tirn_linux"), 0);
  EXPECT_EQ(bridgePortabilityConfigurator(), nullptr);
  EXPECT_EQ(bridgePortabilitySystemRoot(), nullptr);
  // Loadable again: the singletons were released, not just forgotten.
  ASSERT_EQ(ukshim_module_load("tirn_linux"), 0);
  EXPECT_EQ(ukshim_module_unload("tirn_linux"), 0);
}

TEST_F(TirnLinux, NoprocfsPublishesInSecurityfsOnly) {
  // Set before the load, which is when the module decides whether to build the sysctl tree.
  ASSERT_EQ(ukshim_module_param_set("tirn_linux", "noprocfs", "1"), 0);
  ASSERT_EQ(ukshim_module_load("tirn_linux"), 0);
  const TestElementSpec device[] = {{"device", "10,57", 16, 0, 1}};
  TestConfigurable* item = testConfigurableNew("DDPE", device, 1);
  IConfigurator* configurator = bridgePortabilityConfigurator();
  ASSERT_EQ(bridgeAttach(configurator, 4, item), 0);
  // An attached item would show up here if the sysctl tree existed, so the check comes after the
  // attachment.
  EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
  EXPECT_EQ(ukshim_sysctl_find("tirn"), nullptr);
  EXPECT_TRUE(elementExists(Tree::Securityfs, "fi/DDPE/device"));
  bridgeDetach(configurator, item);
  testConfigurableFree(item);
  EXPECT_EQ(ukshim_module_unload("tirn_linux"), 0);
}

TEST_F(TirnLinux, LoadFailsWithoutTheInitialProcess) {
  // A separate step: the assignment alone would build the second world while the first still
  // existed.
  world.reset();
  world = std::make_unique<KernelWorld>(false);
  EXPECT_EQ(ukshim_module_load("tirn_linux"), -kENOMEM);
  // The configurator is created before the system root, so this failure comes with work to undo;
  // TearDown's entry counts check that it was.
  EXPECT_EQ(kernelLog(), "<3>tirn-linux: Failed to create system root!\n");
  EXPECT_EQ(bridgePortabilityConfigurator(), nullptr);
  ukshim_log_clear();
}

// Fails the first allocation of a load, then the second, and so on, until a load finishes without
// reaching the chosen one. Here n = 1 hits the configurator, n = 2 the system root, and n = 3 is
// never reached, so that load succeeds and ends the loop with two steps seen.
TEST_F(TirnLinux, AllocationFailureAtEachLoadStepLogsAndFreesEverything) {
  const long liveBefore = ukshim_live_allocations();
  struct Step {
    std::vector<std::string> lines;
    std::vector<char> levels;
  };
  // In order of allocation. The first failure is logged twice as it travels up, at level 6 by the
  // configurator and at level 3 by the module.
  const std::vector<Step> expected = {
      {{"tirn-dualfs: Failed to create securityfs configurator!\n", "tirn-linux: Failed to create configurator!\n"},
       {'6', '3'}},
      {{"tirn-linux: Failed to create system root!\n"}, {'3'}},
  };
  std::vector<Step> seen;
  for (unsigned long n = 1; n < 20; ++n) {
    ukshim_log_clear();
    ukshim_fail_nth_allocation(n);
    const int result = ukshim_module_load("tirn_linux");
    // Tells a load that failed by injection from one that needed fewer than n allocations; it is
    // asked before the injection is turned off.
    const bool failed = ukshim_injected_failure_happened() != 0;
    ukshim_fail_nth_allocation(0);
    if (!failed) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(ukshim_module_unload("tirn_linux"), 0);
      break;
    }
    EXPECT_EQ(result, -kENOMEM) << "step " << n;
    EXPECT_EQ(ukshim_live_allocations(), liveBefore) << "step " << n;
    EXPECT_EQ(ukshim_securityfs_entry_count(), 0u) << "step " << n;
    Step step;
    for (size_t i = 0; i < ukshim_log_count(); ++i) {
      step.lines.push_back(logLine(i));
      step.levels.push_back(ukshim_log_level(i));
    }
    seen.push_back(step);
  }
  // Fatal, because the loop below indexes both lists by the same i.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].lines, expected[i].lines) << "step " << i + 1;
    EXPECT_EQ(seen[i].levels, expected[i].levels) << "step " << i + 1;
  }
  EXPECT_EQ(ukshim_live_allocations(), liveBefore);
}

// A wrong distance would call into other code. The two different answers, -14 for the faulting
// pointer and 0 for a readable name, show that the function reached really reads its argument.
TEST(KernelSymbols, InternalReachedThroughItsDistanceFromPrintk) {
  // The stand-in's getname answers a faulting user pointer as the kernel's would.
  EXPECT_EQ(bridgeGetnameThroughSymbolOffset(ukshim_faulting_user_pointer()), -kEFAULT);
  const char name[] = "/etc/hostname";
  EXPECT_EQ(bridgeGetnameThroughSymbolOffset(name), 0);
}

}  // namespace
