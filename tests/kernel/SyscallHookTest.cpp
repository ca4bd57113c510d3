// The system-call hooks: finding and patching the stand-in's tables, the hooks around the
// kernel's entries, registration, writes into read-only memory and unloading beside another
// module's hook. The stand-in's image runs away from its link address, so every load relocates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ukshim/syscalls.h>
#include <ukshim/ukshim.h>

#include "kernel/support/KernelWorld.h"
#include "kernel/support/SyscallHookBridge.h"
#include "kernel/support/SyscallHookModule.h"

namespace {

using Lines = std::vector<std::string>;

// Kept positive and negated where used, because the load, the registration and the hooked calls
// report errors as negative numbers: an open failing with kENOENT shows as -2 in the journal.
constexpr int kEPERM = 1, kENOENT = 2, kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kEBUSY = 16, kEINVAL = 22,
              kEPROTO = 71;

// The two flags record what a test has left in place, so that TearDown undoes just that. Tests
// change them through the helpers, or by hand where they load or unload directly.
class SyscallHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ukshim_syscalls_reset();
    ukshim_log_clear();
    bridgeHookSetAnswers({});
    // Taken before the module loads, so it is the level that memory must return to, both after an
    // unload and after a load that failed part way.
    liveBefore = ukshim_live_allocations();
  }
  void TearDown() override {
    // The registrant goes first, while the module that holds the registration is still loaded.
    if (registered) bridgeHookUnregister(bridgeHookOperations());
    if (loaded) {
      EXPECT_EQ(ukshim_module_unload("tirn_sysch"), 0);
    }
    // Asked only after the unload, because a loaded module keeps one mapping, its writable alias
    // of the read-only data.
    EXPECT_EQ(ukshim_vmap_live(), 0) << "a writable mapping left behind";
    EXPECT_EQ(ukshim_live_allocations(), liveBefore) << "module memory not freed";
    ukshim_syscalls_reset();
  }
  void load(const HookParameters& parameters = {}) {
    // A failed ASSERT leaves this helper but not the calling test. The flag then stays false, and
    // TearDown does not try to unload a module that never loaded.
    ASSERT_EQ(loadSyscallHooks(parameters), 0) << kernelLog();
    loaded = true;
  }
  void unload() {
    ASSERT_EQ(ukshim_module_unload("tirn_sysch"), 0);
    loaded = false;
  }
  void registerRecorder() {
    // Version 2 of the interface is the one the module accepts; Registration shows 1 and 3
    // refused.
    ASSERT_EQ(bridgeHookRegister(2, bridgeHookOperations()), 0);
    registered = true;
  }
  void unregisterRecorder() {
    bridgeHookUnregister(bridgeHookOperations());
    registered = false;
  }
  long liveBefore = 0;
  bool loaded = false;
  bool registered = false;
};

// Every hooked slot: the module's hook has replaced the booted entry there.
const Lines kAllHookedSlots = {"64:2",   "64:3",   "64:134",  "64:165",  "64:166",
                               "ia32:5", "ia32:6", "ia32:21", "ia32:22", "ia32:52"};

TEST_F(SyscallHooks, ModuleInformationAndParameters) {
  EXPECT_STREQ(ukshim_module_info("tirn_sysch", "version"), "0.1");
  EXPECT_STREQ(ukshim_module_info("tirn_sysch", "license"), "GPL");
  EXPECT_NE(ukshim_module_info("tirn_sysch", "author"), nullptr);
  EXPECT_NE(ukshim_module_info("tirn_sysch", "description"), nullptr);
  const struct {
    const char* name;
    const char* description;
  } parameters[] = {
      {"hook_mask",
       "list of system calls to hook where o=open, c=close, l=uselib, m=mount and u=umount (default: oclmu)"},
      {"syscall_table", "system call table address"},
      {"syscall32_table", "ia32 emulation system call table address"},
      {"force", "ignore system call table verification results"},
      {"rodata_start", "start of read-only data section"},
      {"rodata_end", "end of read-only data section"},
  };
  for (const auto& parameter : parameters) {
    // Owner read and nothing else: the values are given at load and cannot be written through the
    // parameter file afterwards.
    EXPECT_EQ(ukshim_module_param_perm("tirn_sysch", parameter.name), 0400) << parameter.name;
    EXPECT_STREQ(ukshim_module_param_desc("tirn_sysch", parameter.name), parameter.description);
  }
}

TEST_F(SyscallHooks, TablesLieInReadOnlyMemory) {
  // A write that bypasses the writable alias must fault, as it would in the kernel.
  void** table = static_cast<void**>(ukshim_image_address(UKSHIM_IMAGE_SYS_CALL_TABLE));
  // The write runs in a child process, so the table the other tests use keeps its entry.
  EXPECT_DEATH(table[2] = nullptr, "");
}

// A slot is written as table:number. The letter o takes 64:2 and ia32:5, c takes 64:3 and ia32:6,
// l takes 64:134 alone, m takes 64:165 and ia32:21, and u takes 64:166, ia32:22 and ia32:52. "umo"
// therefore patches seven slots, whatever the order of its letters, and letters with no meaning
// patch none but do not fail the load.
TEST_F(SyscallHooks, HookMaskChoosesTheSlotsAndUnloadPutsEveryEntryBack) {
  const struct {
    const char* mask;
    Lines patched;
  } cases[] = {
      {"oclmu", kAllHookedSlots},
      {"umo", {"64:2", "64:165", "64:166", "ia32:5", "ia32:21", "ia32:22", "ia32:52"}},
      {"oc", {"64:2", "64:3", "ia32:5", "ia32:6"}},
      {"l", {"64:134"}},
      {"xyz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    HookParameters parameters;
    parameters.hookMask = c.mask;
    load(parameters);
    EXPECT_EQ(slotsNotAsBooted(), c.patched);
    EXPECT_EQ(kernelLog(), "");
    // Unloading inside the loop lets the next mask start from booted tables; otherwise slots of
    // the previous mask would show up in its list.
    unload();
    EXPECT_EQ(slotsNotAsBooted(), Lines{});
  }
}

TEST_F(SyscallHooks, UnhookedSlotsAreNeitherCheckedNorSparedAtUnload) {
  HookParameters parameters;
  parameters.hookMask = "oc";
  load(parameters);
  // Another module hooks mount, which this one leaves alone: nothing to complain about...
  int foreign = 0;
  // The first argument picks the table, 0 for the 64-bit one and 1 for ia32, so these are 64:165
  // (mount) and ia32:22 (umount), both outside the mask "oc".
  ukshim_syscall_slot_set(0, 165, &foreign);
  ukshim_syscall_slot_set(1, 22, &foreign);
  EXPECT_EQ(bridgeHookCanUnload(), 1);
  EXPECT_EQ(kernelLog(), "");
  // ...yet unload writes all ten saved entries back, the unhooked ones too.
  unload();
  // Both slots held &foreign right up to the unload. An unload that restored only the hooked slots
  // would leave 64:165 and ia32:22 in this list.
  EXPECT_EQ(slotsNotAsBooted(), Lines{});
}

// There is room for one registrant. The steps build on each other: refusals while the place is
// free, refusals while it is taken, misuse of unregister, and then the place given up and taken
// again.
TEST_F(SyscallHooks, Registration) {
  load();
  EXPECT_EQ(bridgeHookRegister(1, bridgeHookOperations()), -kEPROTO);
  EXPECT_EQ(bridgeHookRegister(2, nullptr), -kEINVAL);
  registerRecorder();
  // Registering the same table twice is refused like a second registrant; it does not count as
  // already done.
  EXPECT_EQ(bridgeHookRegister(2, bridgeHookOperations()), -kEBUSY);
  EXPECT_EQ(bridgeHookRegister(2, bridgeHookOtherOperations()), -kEBUSY);
  // The place is taken here, yet the answer is -kEPROTO and not -kEBUSY, so the version is judged
  // before the occupancy.
  EXPECT_EQ(bridgeHookRegister(3, bridgeHookOtherOperations()), -kEPROTO);
  EXPECT_EQ(bridgeHookModifyStart(), 0);
  bridgeHookModifyFinish();

  // A table that is not the registered one, or none, changes nothing.
  for (const void* wrong : {bridgeHookOtherOperations(), static_cast<const void*>(nullptr)}) {
    // Cleared in each round because the comparison below is with the whole log, which must hold
    // this call's one line.
    ukshim_log_clear();
    bridgeHookUnregister(wrong);
    EXPECT_EQ(kernelLog(), "<3>tirn-syscallhook: Interface misuse!\n");
  }
  // A position in the journal: journalLines(mark) gives only what was written after it, so earlier
  // calls do not disturb the comparison.
  const size_t mark = ukshim_journal_count();
  EXPECT_EQ(ukshim_call_close(0, 5), 0);
  // close_pre still runs, which shows that the two wrong unregistrations left the recorder in
  // place.
  EXPECT_EQ(journalLines(mark), (Lines{"close_pre(5)", "sys_close(5) = 0"}));

  unregisterRecorder();
  const size_t after = ukshim_journal_count();
  EXPECT_EQ(ukshim_call_close(0, 5), 0);
  // The slot stays patched after the unregistration; the hook now finds no operations and only
  // calls the kernel's entry.
  EXPECT_EQ(journalLines(after), Lines{"sys_close(5) = 0"});
  ukshim_log_clear();
  bridgeHookUnregister(bridgeHookOperations());
  EXPECT_EQ(kernelLog(), "<3>tirn-syscallhook: Interface misuse!\n");
  // Free again for the next registrant.
  registerRecorder();
}

// One call through a patched slot. The answers steer the recorder's operations, setUp steers the
// kernel entries below them, and the result and journal show what the hook made of both.
struct HookCase {
  const char* name;
  bool registered;
  // In order, the answers of open_post, uselib_pre, mount_pre and mount_post. {0, 0, -kEPERM, 0}
  // thus refuses a mount before the kernel sees it, and {0, 0, 0, -kEACCES} has it undone
  // afterwards.
  BridgeHookAnswers answers;
  std::function<void()> setUp;  // the kernel entries' answers
  std::function<long()> call;
  long result;
  // The complete sequence, compared exactly: an entry that must not be called is tested by its
  // absence.
  Lines journal;
};

// A refusing pre operation ends the call before the kernel's entry. A nonzero answer of open_post
// or mount_post becomes the result after the hook has undone the work, by closing the descriptor
// or unmounting the target; a positive answer such as 5 does so too. open_post is skipped when
// open fails, whereas mount_post and umount_post also run on failure and are given the error.
// umount_post further receives what umount_pre handed out, which the journal shows as "pre's".
TEST_F(SyscallHooks, HooksCallTheOperationsAroundTheSavedEntries) {
  // The journal prints the flags in hexadecimal and the mode in octal: 0101 is 64 + 1 = 65, hence
  // 0x41, while 0644 stays as it is.
  const auto open64 = [] { return ukshim_call_open(0, "/etc/passwd", 0101, 0644); };
  const auto open32 = [] { return ukshim_call_open(1, "/etc/passwd", 0101, 0644); };
  const auto mount64 = [] { return ukshim_call_mount(0, "/dev/sdb", "/mnt", "ext4", 1, nullptr); };
  const auto mount32 = [] { return ukshim_call_mount(1, "/dev/sdb", "/mnt", "ext4", 1, nullptr); };
  const auto none = [] {};
  const HookCase cases[] = {
      {"open", true, {}, none, open64, 3, {"sys_open(/etc/passwd, 0x41, 0644) = 3", "open_post(3)"}},
      {"open refused after the fact",
       true,
       {-kEACCES, 0, 0, 0},
       none,
       open64,
       -kEACCES,
       {"sys_open(/etc/passwd, 0x41, 0644) = 3", "open_post(3)", "sys_close(3) = 0"}},
      {"open failing",
       true,
       {},
       [] { ukshim_syscall_answer(UKSHIM_SYS_OPEN, -kENOENT); },
       open64,
       -kENOENT,
       {"sys_open(/etc/passwd, 0x41, 0644) = -2"}},
      {"close", true, {}, none, [] { return ukshim_call_close(0, 7); }, 0, {"close_pre(7)", "sys_close(7) = 0"}},
      {"uselib",
       true,
       {},
       none,
       [] { return ukshim_call_uselib("/lib/a.so"); },
       0,
       {"uselib_pre(/lib/a.so)", "sys_uselib(/lib/a.so) = 0"}},
      {"uselib refused",
       true,
       {0, -kEPERM, 0, 0},
       none,
       [] { return ukshim_call_uselib("/lib/a.so"); },
       -kEPERM,
       {"uselib_pre(/lib/a.so)"}},
      {"mount",
       true,
       {},
       none,
       mount64,
       0,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)", "sys_mount(/dev/sdb, /mnt, ext4, 0x1) = 0",
        "mount_post(0, /dev/sdb, /mnt, ext4, 0x1)"}},
      {"mount refused before",
       true,
       {0, 0, -kEPERM, 0},
       none,
       mount64,
       -kEPERM,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)"}},
      {"mount undone after",
       true,
       {0, 0, 0, -kEACCES},
       none,
       mount64,
       -kEACCES,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)", "sys_mount(/dev/sdb, /mnt, ext4, 0x1) = 0",
        "mount_post(0, /dev/sdb, /mnt, ext4, 0x1)", "sys_umount(/mnt, 0) = 0"}},
      {"mount undone by a positive answer",
       true,
       {0, 0, 0, 5},
       none,
       mount64,
       5,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)", "sys_mount(/dev/sdb, /mnt, ext4, 0x1) = 0",
        "mount_post(0, /dev/sdb, /mnt, ext4, 0x1)", "sys_umount(/mnt, 0) = 0"}},
      {"failed mount reported",
       true,
       {},
       [] { ukshim_syscall_answer(UKSHIM_SYS_MOUNT, -kEBUSY); },
       mount64,
       -kEBUSY,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)", "sys_mount(/dev/sdb, /mnt, ext4, 0x1) = -16",
        "mount_post(-16, /dev/sdb, /mnt, ext4, 0x1)"}},
      {"umount2",
       true,
       {},
       [] { ukshim_syscall_answer(UKSHIM_SYS_UMOUNT, -kEBUSY); },
       [] { return ukshim_call_umount2(0, "/mnt", 2); },
       -kEBUSY,
       {"umount_pre(/mnt, 2)", "sys_umount(/mnt, 2) = -16", "umount_post(-16, /mnt, 2, pre's)"}},
      // Calls through the ia32 table reach the ia32 table's own entries.
      {"ia32 open", true, {}, none, open32, 3, {"compat_sys_open(/etc/passwd, 0x41, 0644) = 3", "open_post(3)"}},
      {"ia32 open refused",
       true,
       {-kEACCES, 0, 0, 0},
       none,
       open32,
       -kEACCES,
       {"compat_sys_open(/etc/passwd, 0x41, 0644) = 3", "open_post(3)", "sys_close(3) = 0"}},
      {"ia32 close", true, {}, none, [] { return ukshim_call_close(1, 4); }, 0, {"close_pre(4)", "sys_close(4) = 0"}},
      {"ia32 mount undone",
       true,
       {0, 0, 0, -kEACCES},
       none,
       mount32,
       -kEACCES,
       {"mount_pre(/dev/sdb, /mnt, ext4, 0x1)", "compat_sys_mount(/dev/sdb, /mnt, ext4, 0x1) = 0",
        "mount_post(0, /dev/sdb, /mnt, ext4, 0x1)", "sys_umount(/mnt, 0) = 0"}},
      {"ia32 umount2",
       true,
       {},
       none,
       [] { return ukshim_call_umount2(1, "/mnt", 2); },
       0,
       {"umount_pre(/mnt, 2)", "sys_umount(/mnt, 2) = 0", "umount_post(0, /mnt, 2, pre's)"}},
      {"ia32 one-argument umount",
       true,
       {},
       none,
       [] { return ukshim_call_oldumount("/mnt"); },
       0,
       {"umount_pre(/mnt, 0)", "sys_oldumount(/mnt) = 0", "umount_post(0, /mnt, 0, pre's)"}},
      // Without a registrant the hooks only pass the calls on.
      {"open unregistered", false, {}, none, open64, 3, {"sys_open(/etc/passwd, 0x41, 0644) = 3"}},
      {"ia32 open unregistered", false, {}, none, open32, 3, {"compat_sys_open(/etc/passwd, 0x41, 0644) = 3"}},
      {"uselib unregistered",
       false,
       {0, -kEPERM, 0, 0},
       none,
       [] { return ukshim_call_uselib("/lib/a.so"); },
       0,
       {"sys_uselib(/lib/a.so) = 0"}},
      {"ia32 umount unregistered",
       false,
       {},
       none,
       [] { return ukshim_call_oldumount("/mnt"); },
       0,
       {"sys_oldumount(/mnt) = 0"}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers given to the kernel's entries must not outlive their case: "umount2" makes
    // sys_umount return -16, and "ia32 umount2" later expects 0 from the same entry. The reset
    // comes before the load, ahead of anything this case sets up.
    ukshim_syscalls_reset();
    load();
    if (c.registered) registerRecorder();
    // Set for unregistered cases as well. "uselib unregistered" carries -kEPERM and still expects
    // 0, because without a registrant the answer is not asked for.
    bridgeHookSetAnswers(c.answers);
    c.setUp();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(journalLines(), c.journal);
    if (c.registered) unregisterRecorder();
    unload();
    bridgeHookSetAnswers({});
  }
}

// One load. The change is applied to default parameters, which name the right tables, so a case
// spoils only what it mentions; log and patched slots are compared in full.
struct FindCase {
  const char* name;
  std::function<void(HookParameters&)> change;
  int result;
  const char* log;
  Lines patched;
};

// Unless forced, the module verifies the address it is given and searches the bytes around it. 8
// bytes high is corrected by -8 and 5 bytes low by +5, so the search is not limited to whole
// entries; 64 bytes is too far. Forced, there is no correction: with the base 8 bytes high, entry
// 2 lies at 8 + 2 * 8 = 24 bytes, which is slot 3 of the real table, hence "64:3".
TEST_F(SyscallHooks, FindingTheTables) {
  // Link addresses, as the parameters expect; the module itself adds the distance to where the
  // image really runs.
  const unsigned long table64 = imageLinkAddress(UKSHIM_IMAGE_SYS_CALL_TABLE);
  const unsigned long table32 = imageLinkAddress(UKSHIM_IMAGE_IA32_SYS_CALL_TABLE);
  const FindCase cases[] = {
      {"64-bit table given 8 bytes high", [&](HookParameters& p) { p.syscallTable = table64 + 8; }, 0,
       "<6>tirn-syscallhook: At offset -8\n", kAllHookedSlots},
      {"ia32 table given 5 bytes low", [&](HookParameters& p) { p.syscall32Table = table32 - 5; }, 0,
       "<6>tirn-syscallhook: At offset 5\n", kAllHookedSlots},
      // Forced, the table given is taken as it is: open's hook lands in the slot after open's.
      {"forced wrong table",
       [&](HookParameters& p) {
         p.syscallTable = table64 + 8;
         p.force = 1;
         p.hookMask = "o";
       },
       0,
       "",
       {"64:3", "ia32:5"}},
      {"forced right table", [&](HookParameters& p) { p.force = 1; }, 0, "", kAllHookedSlots},
      // A parameter of 0 is refused, not moved by the relocation and read.
      {"no ia32 table",
       [](HookParameters& p) { p.syscall32Table = 0; },
       -kEFAULT,
       "<3>tirn-syscallhook: The syscall32_table value is not valid, you will need to reboot your system\n",
       {}},
      {"no 64-bit table",
       [](HookParameters& p) { p.syscallTable = 0; },
       -kEFAULT,
       "<3>tirn-syscallhook: The syscall_table value is not valid, you will need to reboot your system\n",
       {}},
      {"the ia32 table given for the 64-bit one",
       [&](HookParameters& p) { p.syscallTable = table32; },
       -kEFAULT,
       "<3>tirn-syscallhook: The syscall_table value is not valid, you will need to reboot your system\n",
       {}},
      {"the 64-bit table given for the ia32 one",
       [&](HookParameters& p) { p.syscall32Table = table64; },
       -kEFAULT,
       "<3>tirn-syscallhook: The syscall32_table value is not valid, you will need to reboot your system\n",
       {}},
      // A link address taken for a run-time one: far beyond the reach of the look around.
      {"64-bit table 64 bytes high",
       [&](HookParameters& p) { p.syscallTable = table64 + 64; },
       -kEFAULT,
       "<3>tirn-syscallhook: The syscall_table value is not valid, you will need to reboot your system\n",
       {}},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ukshim_log_clear();
    HookParameters parameters;
    c.change(parameters);
    // Called directly and not through load(), because a failure is the expected outcome of several
    // cases.
    const int result = loadSyscallHooks(parameters);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(kernelLog(), c.log);
    EXPECT_EQ(slotsNotAsBooted(), c.patched);
    if (result == 0) {
      // unload() clears the flag again. It is set here so that TearDown still cleans up if that
      // unload fails.
      loaded = true;
      unload();
    }
    // Reached after refused loads too, which must have left both tables as they were.
    EXPECT_EQ(slotsNotAsBooted(), Lines{});
  }
}

TEST_F(SyscallHooks, TheCloseAndChdirSlotsMustStartTheirSymbols) {
  // Slot 80 holds an entry one byte into sys_chdir, or slot 3 one that is no symbol at all.
  const struct {
    unsigned nr;
    void* entry;
  } cases[] = {
      {80, static_cast<char*>(ukshim_syscall_boot_entry(0, 80)) + 1},
      {3, ukshim_image_address(0x7ff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nr);
    // Puts slot 80 right again before slot 3 is spoiled, so that each case fails on a single wrong
    // entry.
    ukshim_syscalls_reset();
    ukshim_log_clear();
    ukshim_syscall_slot_set(0, c.nr, c.entry);
    // Pointing into the right function is not enough: sys_chdir plus one byte is refused. As no
    // nearby position passes the check either, the message is the one for a wrong address.
    EXPECT_EQ(loadSyscallHooks(), -kEFAULT);
    EXPECT_EQ(kernelLog(),
              "<3>tirn-syscallhook: The syscall_table value is not valid, you will need to reboot your system\n");
  }
}

TEST_F(SyscallHooks, ALoadThatCannotMapTheReadOnlyDataPatchesNothing) {
  // The first allocation holds the pages to map, the second the mapping itself.
  for (unsigned long nth : {1UL, 2UL}) {
    SCOPED_TRACE(nth);
    ukshim_log_clear();
    ukshim_fail_nth_allocation(nth);
    EXPECT_EQ(loadSyscallHooks(), -kENOMEM);
    // Zero turns the injection off, so that nothing after the load can be hit by it.
    ukshim_fail_nth_allocation(0);
    EXPECT_EQ(kernelLog(), "<3>tirn-syscallhook: Failed to unprotect read-only memory!\n");
    EXPECT_EQ(slotsNotAsBooted(), Lines{});
    // With nth = 2 the first allocation has succeeded, and the failing load must give it back
    // itself, as no unload follows.
    EXPECT_EQ(ukshim_live_allocations(), liveBefore);
  }
}

// Copies the bytes because some of the addresses are not aligned for an unsigned long, such as the
// one 4 bytes before the end of the read-only data.
unsigned long readWord(const void* address) {
  unsigned long value;
  std::memcpy(&value, address, sizeof(value));
  return value;
}

// A poke has three ways to write: through the alias when the whole value lies in the read-only
// data, else by a fault-tolerant write, and when that faults, through a temporary mapping of the
// pages. The two counters tell them apart. 0 and 0 means the alias or plainly writable memory, 1
// and 1 means the write faulted and a mapping was made. An 8-byte value at the end minus 8 just
// fits the alias; at the end minus 4 it reaches 4 bytes past it.
TEST_F(SyscallHooks, PokeWritesReadOnlyMemory) {
  load();
  static unsigned long writable = 7;
  const struct {
    const char* name;
    void* address;
    unsigned long faults;  // of the fault-tolerant write
    unsigned long mappings;
    const char* log;
  } cases[] = {
      {"read-only data", ukshim_image_address(0x3000), 0, 0, ""},
      {"last word of the read-only data", ukshim_image_address(UKSHIM_IMAGE_RODATA_END - 8), 0, 0, ""},
      // The alias ends with the read-only data: a value reaching past it takes the other path.
      {"across the end of the read-only data", ukshim_image_address(UKSHIM_IMAGE_RODATA_END - 4), 1, 1, ""},
      {"other kernel data", ukshim_image_address(UKSHIM_IMAGE_DATA_PAGE * 4096 + 16), 1, 1, ""},
      {"a module's read-only memory", ukshim_image_address(UKSHIM_IMAGE_MODULE_PAGE * 4096 + 8), 1, 1, ""},
      {"across a module's first page", ukshim_image_address(UKSHIM_IMAGE_MODULE_PAGE * 4096 - 4), 1, 1, ""},
      {"writable memory", &writable, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ukshim_log_clear();
    const unsigned long faults = ukshim_kernel_write_faults();
    // Counts mappings ever made, unlike ukshim_vmap_live. A temporary mapping raises this by 1 but
    // must leave the live count at 1.
    const unsigned long mappings = ukshim_vmap_count();
    // The XOR with a nonzero constant always differs from the present content, so the check below
    // cannot pass on memory that was never written.
    const unsigned long value = readWord(c.address) ^ 0x5a5a5a5a5a5a5a5aUL;
    EXPECT_EQ(bridgeHookPoke(c.address, reinterpret_cast<void*>(value)), c.address);
    EXPECT_EQ(readWord(c.address), value);
    EXPECT_EQ(ukshim_kernel_write_faults() - faults, c.faults);
    EXPECT_EQ(ukshim_vmap_count() - mappings, c.mappings);
    EXPECT_EQ(ukshim_vmap_live(), 1) << "only the alias of the read-only data stays mapped";
    EXPECT_EQ(kernelLog(), c.log);
  }

  // A page not marked reserved is written, with a warning.
  ukshim_log_clear();
  void* unreserved = ukshim_image_address(UKSHIM_IMAGE_UNRESERVED_PAGE * 4096);
  EXPECT_EQ(bridgeHookPoke(unreserved, reinterpret_cast<void*>(readWord(unreserved) + 1)), unreserved);
  EXPECT_NE(kernelLog().find("<4>WARNING:"), std::string::npos) << kernelLog();

  // Memory that no page backs cannot be mapped.
  ukshim_log_clear();
  void* unbacked = ukshim_faulting_user_pointer();
  // The address comes back on failure just as on success; only the log tells the caller that
  // nothing was written.
  EXPECT_EQ(bridgeHookPoke(unbacked, nullptr), unbacked);
  const std::string log = kernelLog();
  // rfind with position 0 tests how the line begins. The address printed in the middle is not
  // fixed, so the two ends are checked separately.
  EXPECT_EQ(log.rfind("<3>tirn-syscallhook: Write to  0x", 0), 0u) << log;
  EXPECT_NE(log.find("would have caused a fault and failed to shadow map replacement.\n"), std::string::npos) << log;
}

// Before restoring the tables, unload wants each hooked slot to hold either the module's hook or
// the booted entry. The first part tries the ten slots one by one through bridgeHookCanUnload; the
// second runs a real unload against a foreign entry.
TEST_F(SyscallHooks, AForeignEntryInAHookedSlotHoldsTheUnloadBack) {
  load();
  const struct {
    int ia32;
    unsigned nr;
    const char* message;
  } slots[] = {
      {0, 2, "open"},      {0, 3, "close"},      {0, 134, "uselib"},    {0, 165, "mount"},      {0, 166, "umount2"},
      {1, 5, "ia32_open"}, {1, 6, "ia32_close"}, {1, 21, "ia32_mount"}, {1, 22, "ia32_umount"}, {1, 52, "ia32_umount2"},
  };
  int foreign = 0;
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.message);
    ukshim_log_clear();
    void* hook = ukshim_syscall_slot(slot.ia32, slot.nr);
    ukshim_syscall_slot_set(slot.ia32, slot.nr, &foreign);
    EXPECT_EQ(bridgeHookCanUnload(), 0);
    EXPECT_EQ(kernelLog(), std::string("<4>tirn-syscallhook: ") + slot.message + "() is patched by someone else!\n");
    // The kernel's own entry back in the slot is as good as the hook.
    ukshim_syscall_slot_set(slot.ia32, slot.nr, ukshim_syscall_boot_entry(slot.ia32, slot.nr));
    EXPECT_EQ(bridgeHookCanUnload(), 1);
    // Puts the hook back so that the next round has one foreign entry again and logs one name.
    ukshim_syscall_slot_set(slot.ia32, slot.nr, hook);
  }

  // Another module hooks open over this one's hook; unload waits until it has gone again.
  ukshim_log_clear();
  void* hook = ukshim_syscall_slot(0, 2);
  ukshim_syscall_slot_set(0, 2, &foreign);
  std::atomic<bool> unloaded{false};
  // The unload blocks while open's slot is foreign, so it needs its own thread; this one must stay
  // free to put the hook back.
  std::thread unloader([&] {
    EXPECT_EQ(ukshim_module_unload("tirn_sysch"), 0);
    unloaded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(unloaded);
  // Nothing is restored while the unload waits. 64:2 is listed because &foreign is not the booted
  // entry either.
  EXPECT_EQ(slotsNotAsBooted(), kAllHookedSlots);
  ukshim_syscall_slot_set(0, 2, hook);
  unloader.join();
  // The thread unloaded the module without the helper; with the flag left true, TearDown would
  // unload a second time.
  loaded = false;
  EXPECT_NE(kernelLog().find("<4>tirn-syscallhook: open() is patched by someone else!\n"), std::string::npos);
  EXPECT_EQ(slotsNotAsBooted(), Lines{});
}

}  // namespace
