// The configuration trees: element files in /proc/sys/tirn and securityfs, their reads and
// writes, attach and detach, and what happens when memory or securityfs runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ukshim/ukshim.h>

#include "kernel/support/ConfigTree.h"
#include "kernel/support/KernelBridge.h"

namespace {

// Linux errno values kept positive; a refused call returns them negated, so the expectations below
// read -kEINVAL and so on. kEPERM is also handed to the shim as the error to inject.
constexpr int kEPERM = 1, kENOMEM = 12, kEFAULT = 14, kEINVAL = 22, kENODATA = 61, kEADV = 68;
// Group numbers pick the directory under "tirn": in these tests 1 is "i", 2 is "ip", 3 is "if" and
// 4 is "fi", while 0 and 5 are refused.
constexpr int kFilterInterfaces = 4;

// The elements the devices publish under "fi", plus one whose text has gone.
const TestElementSpec kVettingDevice[] = {{"device", "10,58", 16, 0, 1}, {"gone", "x", 16, 0, 1}};
// After name and text come the size, the writable flag and the world-readable flag. The size of
// 128 goes with the transfer case where 200 written characters keep 127.
const TestElementSpec kExclusionDevice[] = {{"device", "10,57", 16, 0, 1}, {"deviceName", "(empty)", 128, 1, 1}};

// A missing log entry becomes an empty string, so the comparison fails instead of building a
// std::string from a null pointer.
std::string logLine(size_t i) { return ukshim_log_text(i) ? ukshim_log_text(i) : ""; }

// The dual configurator with DDVC and DDPE attached under "fi" in both trees.
class BothTrees : public ::testing::Test {
 protected:
  // "gone" loses its text only after both attaches, so its file exists in both trees while a read
  // of it finds nothing to return.
  void SetUp() override {
    ukshim_log_clear();
    configurator_ = bridgeNewConfigurator(BridgeDualfs, 0);
    ASSERT_NE(configurator_, nullptr);
    vetting_ = testConfigurableNew("DDVC", kVettingDevice, 2);
    exclusion_ = testConfigurableNew("DDPE", kExclusionDevice, 2);
    ASSERT_EQ(bridgeAttach(configurator_, kFilterInterfaces, vetting_), 0);
    ASSERT_EQ(bridgeAttach(configurator_, kFilterInterfaces, exclusion_), 0);
    testConfigurableSetText(vetting_, "gone", nullptr);
  }
  // gtest runs this even when SetUp stopped at a failed assertion, hence the null check. Both
  // items are detached before the configurator goes, and they are freed last, once no tree entry
  // is left that could refer to them. A configurator left behind would also make the next creation
  // fail as a duplicate.
  void TearDown() override {
    if (configurator_) {
      bridgeDetach(configurator_, vetting_);
      bridgeDetach(configurator_, exclusion_);
      bridgeDelete(configurator_);
    }
    EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
    EXPECT_EQ(ukshim_securityfs_entry_count(), 0u);
    testConfigurableFree(vetting_);
    testConfigurableFree(exclusion_);
  }

  IConfigurator* configurator_ = nullptr;
  TestConfigurable* vetting_ = nullptr;
  TestConfigurable* exclusion_ = nullptr;
};

// Faulting stands for a user pointer whose copy fails, so the transfer has to answer -EFAULT.
enum class Buffer { Ordinary, Faulting };

// One read or write, run against both trees with the same input. The two result columns hold
// either the byte count returned or a negated errno, because the trees do not agree in every case.
struct TransferCase {
  const char* name;
  bool write;
  const char* path;
  std::string input;  // written bytes; for a read, only its length counts
  long long position;
  Buffer buffer;
  long sysctlResult;
  long securityfsResult;
  const char* expected;  // the bytes read, or the text `set` was given (nullptr: not called)
};

const std::string k200(200, 'x');
// Must stay above kTransfers: the table keeps k127.c_str(), and objects in one source file are
// initialised in order of definition.
const std::string k127(127, 'x');

// Writes report all the bytes offered even when less is kept: "abc\ndef" returns 7 though `set`
// gets "abc". The NUL case passes its length 5 explicitly, since the literal alone would end at
// "ab". Reads add a newline, so "10,58" is 6 bytes: a read of 3 gives "10,", one from position 3
// gives "58\n", and one from 6 returns 0 for end of file. Only the write at position 1 separates
// the trees: sysctl takes it, securityfs answers -EINVAL.
const TransferCase kTransfers[] = {
    {"first line only", true, "fi/DDPE/deviceName", std::string("abc\ndef"), 0, Buffer::Ordinary, 7, 7, "abc"},
    {"text ends at a NUL", true, "fi/DDPE/deviceName", std::string("ab\0cd", 5), 0, Buffer::Ordinary, 5, 5, "ab"},
    {"200 characters keep 127", true, "fi/DDPE/deviceName", k200, 0, Buffer::Ordinary, 200, 200, k127.c_str()},
    {"write past position 0", true, "fi/DDPE/deviceName", "abc", 1, Buffer::Ordinary, 3, -kEINVAL, "abc"},
    {"write of nothing", true, "fi/DDPE/deviceName", "", 0, Buffer::Ordinary, 0, 0, nullptr},
    {"write from a faulting buffer", true, "fi/DDPE/deviceName", "abcd", 0, Buffer::Faulting, -kEFAULT, -kEFAULT,
     nullptr},
    {"device numbers", false, "fi/DDVC/device", std::string(64, ' '), 0, Buffer::Ordinary, 6, 6, "10,58\n"},
    {"first 3 bytes", false, "fi/DDVC/device", "123", 0, Buffer::Ordinary, 3, 3, "10,"},
    {"then the rest", false, "fi/DDVC/device", std::string(64, ' '), 3, Buffer::Ordinary, 3, 3, "58\n"},
    {"then nothing", false, "fi/DDVC/device", std::string(64, ' '), 6, Buffer::Ordinary, 0, 0, ""},
    {"read of nothing", false, "fi/DDVC/device", "", 0, Buffer::Ordinary, 0, 0, ""},
    {"read into a faulting buffer", false, "fi/DDVC/device", "12345678", 0, Buffer::Faulting, -kEFAULT, -kEFAULT, ""},
    {"element without text", false, "fi/DDVC/gone", "1234", 0, Buffer::Ordinary, -kENOMEM, -kENOMEM, ""},
};

TEST_F(BothTrees, ReadsAndWritesFollowTheElementRules) {
  for (const Tree tree : {Tree::Sysctl, Tree::Securityfs}) {
    for (const TransferCase& c : kTransfers) {
      SCOPED_TRACE(std::string(treeName(tree)) + ": " + c.name);
      // Puts the text back before each row, so no case depends on what an earlier write left
      // behind.
      testConfigurableSetText(exclusion_, "deviceName", "(empty)");
      const int callsBefore = testConfigurableSetCalls(exclusion_);
      // A private copy, because a read fills this buffer and the table row must stay as it is for
      // the second tree.
      std::string bytes = c.input;
      void* user = c.buffer == Buffer::Faulting ? ukshim_faulting_user_pointer() : bytes.data();
      const Transfer done = transferElement(tree, c.path, c.write, user, bytes.size(), c.position);

      const long expected = tree == Tree::Sysctl ? c.sysctlResult : c.securityfsResult;
      EXPECT_EQ(done.result, expected);
      if (c.write) {
        // `set` must run exactly once for an accepted write and not at all otherwise. The row for
        // position 1 carries "abc" for both trees, but with securityfs the expected result is -22,
        // so there the call count must not move.
        const bool called = expected >= 0 && c.expected != nullptr;
        EXPECT_EQ(testConfigurableSetCalls(exclusion_), callsBefore + (called ? 1 : 0));
        if (called) {
          EXPECT_STREQ(testConfigurableLastSet(exclusion_, "deviceName"), c.expected);
        }
      } else {
        EXPECT_EQ(done.data, c.expected);
        // A successful read advances the position by the bytes returned, for example 3 + 3 = 6 in
        // "then the rest". After a failed read the position is left unchecked.
        if (expected >= 0) {
          EXPECT_EQ(done.position, c.position + expected);
        }
      }
    }
  }
}

TEST_F(BothTrees, WritePositionDiffersBetweenTrees) {
  // The sysctl file moves by all that was written, the securityfs file by the line it took.
  EXPECT_EQ(writeElement(Tree::Sysctl, "fi/DDPE/deviceName", "abc\ndef").position, 7);
  // 3 counts "abc" without its newline. The returned result is 7 in both trees, as the first
  // transfer case shows, so only the position reveals the difference.
  EXPECT_EQ(writeElement(Tree::Securityfs, "fi/DDPE/deviceName", "abc\ndef").position, 3);
}

TEST_F(BothTrees, ElementAndDirectoryModes) {
  EXPECT_EQ(elementMode(Tree::Sysctl, "fi/DDVC/device"), 0444);
  EXPECT_EQ(elementMode(Tree::Sysctl, "fi/DDPE/deviceName"), 0644);
  // Securityfs modes carry the file type as well: 0100000 marks a regular file and, below, 040000
  // a directory. The sysctl modes are permission bits alone.
  EXPECT_EQ(elementMode(Tree::Securityfs, "fi/DDVC/device"), 0100444);
  EXPECT_EQ(elementMode(Tree::Securityfs, "fi/DDPE/deviceName"), 0100644);
  EXPECT_EQ(ukshim_sysctl_mode("tirn"), 0555);
  EXPECT_EQ(ukshim_sysctl_mode("tirn/fi"), 0555);
  EXPECT_EQ(ukshim_sysctl_mode("tirn/fi/DDPE"), 0555);
  EXPECT_EQ(ukshim_securityfs_mode("tirn/fi/DDPE"), 040755);
}

// The owner can read in each combination (0400); writable adds 0200 and world-readable adds 0044.
// With both flags set that is 0400 + 0200 + 0044 = 0644.
TEST(ConfigurationElements, ModesFromWritableAndWorldReadable) {
  const TestElementSpec specs[] = {
      {"rw", "", 8, 1, 1}, {"r", "", 8, 0, 1}, {"own-rw", "", 8, 1, 0}, {"own-r", "", 8, 0, 0}};
  const int modes[] = {0644, 0444, 0600, 0400};
  TestConfigurable* item = testConfigurableNew("modes", specs, 4);
  IConfigurator* configurator = bridgeNewConfigurator(BridgeDualfs, 0);
  ASSERT_EQ(bridgeAttach(configurator, 1, item), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string path = std::string("i/modes/") + specs[i].name;
    EXPECT_EQ(elementMode(Tree::Sysctl, path), modes[i]) << path;
    EXPECT_EQ(elementMode(Tree::Securityfs, path), 0100000 | modes[i]) << path;
  }
  bridgeDetach(configurator, item);
  bridgeDelete(configurator);
  testConfigurableFree(item);
}

// One attach that must be refused, with the answer each tree gives when it is the one asked.
struct AttachCase {
  const char* name;
  int group;
  bool emptyElements;
  int sysctlResult;
  int securityfsResult;
};

TEST(ConfigurationAttach, RefusalsDifferBetweenTrees) {
  const AttachCase cases[] = {
      {"empty element array", 4, true, -kENODATA, -kENODATA},
      {"group 5", 5, false, -kEINVAL, -kENOMEM},
      {"group 0", 0, false, -kEINVAL, -kENOMEM},
  };
  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An element count of 0 makes the array empty for the configurable, though the same array is
    // passed.
    TestConfigurable* item = testConfigurableNew("item", one, c.emptyElements ? 0 : 1);
    // The dual configurator stops at the sysctl tree's answer; alone, securityfs answers.
    const struct {
      int kind;
      int noprocfs;
      // Pointer to member that picks the column of AttachCase this configurator must answer with.
      // With noprocfs set, the dual one answers as securityfs does.
      int AttachCase::*expected;
    } configurators[] = {{BridgeProcfs, 0, &AttachCase::sysctlResult},
                         {BridgeSecurityfs, 0, &AttachCase::securityfsResult},
                         {BridgeDualfs, 0, &AttachCase::sysctlResult},
                         {BridgeDualfs, 1, &AttachCase::securityfsResult}};
    for (const auto& made : configurators) {
      // Packs both settings into one number for the failure message: the last digit is noprocfs,
      // the rest the kind.
      SCOPED_TRACE(made.kind * 10 + made.noprocfs);
      IConfigurator* configurator = bridgeNewConfigurator(made.kind, made.noprocfs);
      ASSERT_NE(configurator, nullptr);
      EXPECT_EQ(bridgeAttach(configurator, c.group, item), c.*made.expected);
      // Deleted inside the loop because a second sysctl configurator cannot be created while one
      // exists. No detach is needed, as the attach was refused.
      bridgeDelete(configurator);
    }
    EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
    EXPECT_EQ(ukshim_securityfs_entry_count(), 0u);
    testConfigurableFree(item);
  }
}

// Both configurables have the same name and go into the same group, so both claim ip/same/e. The
// refusal must leave the first one's file in place, hence the count of 1.
TEST(ConfigurationAttach, DuplicateSysctlFileIsRefusedWithEadv) {
  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  TestConfigurable* first = testConfigurableNew("same", one, 1);
  TestConfigurable* second = testConfigurableNew("same", one, 1);
  IConfigurator* sysctl = bridgeNewConfigurator(BridgeProcfs, 0);
  EXPECT_EQ(bridgeAttach(sysctl, 2, first), 0);
  EXPECT_EQ(bridgeAttach(sysctl, 2, second), -kEADV);
  EXPECT_EQ(ukshim_sysctl_file_count(), 1u);
  bridgeDelete(sysctl);  // takes the remaining table down with it
  EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
  testConfigurableFree(first);
  testConfigurableFree(second);
}

TEST(ConfigurationAttach, GroupDirectoryStaysWhileAConfigurableUsesIt) {
  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  TestConfigurable* a = testConfigurableNew("a", one, 1);
  TestConfigurable* b = testConfigurableNew("b", one, 1);
  IConfigurator* dual = bridgeNewConfigurator(BridgeDualfs, 0);
  ASSERT_EQ(bridgeAttach(dual, 3, a), 0);
  ASSERT_EQ(bridgeAttach(dual, 3, b), 0);
  bridgeDetach(dual, a);
  EXPECT_FALSE(elementExists(Tree::Securityfs, "if/a/e"));
  EXPECT_FALSE(elementExists(Tree::Sysctl, "if/a/e"));
  EXPECT_TRUE(elementExists(Tree::Securityfs, "if/b/e"));
  EXPECT_TRUE(elementExists(Tree::Sysctl, "if/b/e"));
  bridgeDetach(dual, b);
  // With b gone nobody uses the group, so its directory goes too.
  EXPECT_EQ(ukshim_securityfs_find("tirn/if"), nullptr);
  EXPECT_EQ(ukshim_securityfs_entry_count(), 1u);  // "tirn" itself
  bridgeDelete(dual);
  testConfigurableFree(a);
  testConfigurableFree(b);
}

TEST(ConfigurationAttach, DetachOfAConfigurableInTwoGroupsTakesTheOldestFirst) {
  // Groups are listed newest first and detach keeps the last match, so in both trees the
  // earlier attachment goes first.
  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  TestConfigurable* item = testConfigurableNew("twice", one, 1);
  IConfigurator* dual = bridgeNewConfigurator(BridgeDualfs, 0);
  ASSERT_EQ(bridgeAttach(dual, 1, item), 0);
  ASSERT_EQ(bridgeAttach(dual, 2, item), 0);
  // After two attaches the list reads group 2, group 1. The last match is group 1, so "i/twice"
  // disappears and "ip/twice" stays until the second detach.
  bridgeDetach(dual, item);
  for (const Tree tree : {Tree::Sysctl, Tree::Securityfs}) {
    EXPECT_FALSE(elementExists(tree, "i/twice/e")) << treeName(tree);
    EXPECT_TRUE(elementExists(tree, "ip/twice/e")) << treeName(tree);
  }
  bridgeDetach(dual, item);
  EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
  bridgeDelete(dual);
  testConfigurableFree(item);
}

TEST(ConfigurationLifecycle, MisuseIsLoggedAsErrors) {
  ukshim_log_clear();
  IConfigurator* sysctl = bridgeNewConfigurator(BridgeProcfs, 0);
  ASSERT_NE(sysctl, nullptr);
  // Only one sysctl configurator may exist at a time; the second request gives null and logs the
  // first message.
  EXPECT_EQ(bridgeNewConfigurator(BridgeProcfs, 0), nullptr);
  bridgeDelete(sysctl);
  // The repeated delete is deliberate: it must do no more than log the second message.
  bridgeDelete(sysctl);

  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  TestConfigurable* item = testConfigurableNew("never", one, 1);
  IConfigurator* securityfs = bridgeNewConfigurator(BridgeSecurityfs, 0);
  bridgeDetach(securityfs, item);
  bridgeDelete(securityfs);
  testConfigurableFree(item);

  ASSERT_EQ(ukshim_log_count(), 3u);
  EXPECT_EQ(logLine(0), "tirn-procfs: Duplicate initialization attempted!\n");
  EXPECT_EQ(logLine(1), "tirn-procfs: Tried to delete before initializing!\n");
  EXPECT_EQ(logLine(2), "tirn-securityfs: Incorrect configuration usage!\n");
  // '3' is the kernel's error level.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ukshim_log_level(i), '3');
}

TEST(ConfigurationLifecycle, DualConfiguratorFailsCleanlyWhenSecurityfsRefuses) {
  ukshim_log_clear();
  ukshim_securityfs_refuse("tirn", kEPERM);
  EXPECT_EQ(bridgeNewConfigurator(BridgeDualfs, 0), nullptr);
  ASSERT_EQ(ukshim_log_count(), 1u);
  EXPECT_EQ(logLine(0), "tirn-dualfs: Failed to create securityfs configurator!\n");
  // '6' is the kernel's informational level, unlike the misuse messages, which are errors.
  EXPECT_EQ(ukshim_log_level(0), '6');
  // The sysctl configurator made on the way was deleted again, so it can be made anew.
  IConfigurator* sysctl = bridgeNewConfigurator(BridgeProcfs, 0);
  // Would be null, as a duplicate, if the failed dual creation had left its sysctl half alive.
  ASSERT_NE(sysctl, nullptr);
  bridgeDelete(sysctl);
}

TEST(ConfigurationLifecycle, DualAttachLeavesNoSysctlFileWhenSecurityfsRefuses) {
  const TestElementSpec one[] = {{"e", "v", 8, 1, 1}};
  TestConfigurable* item = testConfigurableNew("refused", one, 1);
  IConfigurator* dual = bridgeNewConfigurator(BridgeDualfs, 0);
  // Makes securityfs refuse the item's own directory. The refusal serves once: the second attach
  // below succeeds without lifting it.
  ukshim_securityfs_refuse("refused", kEPERM);
  EXPECT_EQ(bridgeAttach(dual, 4, item), -kEPERM);
  // The sysctl half is attached first, so it has to be rolled back when securityfs fails. The one
  // securityfs entry left is "tirn", which means the group directory was removed as well.
  EXPECT_EQ(ukshim_sysctl_file_count(), 0u);
  EXPECT_EQ(ukshim_securityfs_entry_count(), 1u);
  // Attachable again afterwards, in both trees.
  EXPECT_EQ(bridgeAttach(dual, 4, item), 0);
  EXPECT_TRUE(elementExists(Tree::Sysctl, "fi/refused/e"));
  EXPECT_TRUE(elementExists(Tree::Securityfs, "fi/refused/e"));
  bridgeDetach(dual, item);
  bridgeDelete(dual);
  testConfigurableFree(item);
}

// Fails the first allocation of an attach, then the second, and so on until an attach completes
// without reaching the failing one. Two elements make ten steps, so the eleventh round succeeds
// and ends the loop; the bound of 50 only keeps a broken attach from looping on. A failed
// registration shows as -EADV, the same answer a duplicate file gets.
TEST(ConfigurationLifecycle, AllocationFailureAtEachAttachStepUndoesEverything) {
  const TestElementSpec two[] = {{"a", "1", 8, 1, 1}, {"b", "2", 8, 0, 1}};
  TestConfigurable* item = testConfigurableNew("steps", two, 2);
  IConfigurator* dual = bridgeNewConfigurator(BridgeDualfs, 0);
  // Taken once the configurator exists, so the baseline includes its own allocations and "tirn".
  const long liveBefore = ukshim_live_allocations();

  // Sysctl: table, item, registration; securityfs: group, its directory, item, its directory,
  // element array, one file per element.
  const std::vector<int> expected = {-kENOMEM, -kENOMEM, -kEADV,   -kENOMEM, -kENOMEM,
                                     -kENOMEM, -kENOMEM, -kENOMEM, -kENOMEM, -kENOMEM};
  std::vector<int> seen;
  for (unsigned long n = 1; n < 50; ++n) {
    ukshim_fail_nth_allocation(n);
    const int result = bridgeAttach(dual, 4, item);
    const bool failed = ukshim_injected_failure_happened() != 0;
    // Disarmed before the checks, so that no later allocation is made to fail.
    ukshim_fail_nth_allocation(0);
    if (!failed) {
      EXPECT_EQ(result, 0);
      break;
    }
    seen.push_back(result);
    EXPECT_EQ(ukshim_live_allocations(), liveBefore) << "step " << n;
    EXPECT_EQ(ukshim_sysctl_file_count(), 0u) << "step " << n;
    EXPECT_EQ(ukshim_securityfs_entry_count(), 1u) << "step " << n;
  }
  // Compares length as well as order, so an added or dropped allocation step in attach also fails
  // here and needs the list updated.
  EXPECT_EQ(seen, expected);
  bridgeDetach(dual, item);
  bridgeDelete(dual);
  EXPECT_EQ(ukshim_live_allocations(), liveBefore - 1);  // "tirn" went with the configurator
  testConfigurableFree(item);
}

}  // namespace
