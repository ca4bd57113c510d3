// The information objects on one file operation and on one mount or unmount: what each
// constructor takes from where, the writer counts, the device numbers, the names seen from
// another mount namespace, and the exact lines and clean failures of every constructor.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <ukshim/process.h>
#include <ukshim/ukshim.h>

#include "kernel/support/InformationBridge.h"
#include "kernel/support/LoadedPlatform.h"
#include "kernel/support/PlatformBridge.h"

namespace {

// The kernel's x86-64 open flags.
constexpr int kRdOnly = 0, kWrOnly = 1, kRdWr = 2, kCreat = 0100, kExcl = 0200, kNoCtty = 0400, kTrunc = 01000,
              kAppend = 02000, kLargeFile = 0100000, kDirectory = 0200000;
// File type bits of a mode, in octal like the open flags. The tests add permission bits with |, so
// a regular file with 0644 is 0100644 and the whole mode is compared at once.
constexpr unsigned kDir = 0040000, kReg = 0100000, kBlk = 0060000;

using FileInfo = Held<BridgeFileInfo>;
using FilesystemInfo = Held<BridgeFilesystemInfo>;

// A null answer becomes a visible word, so it can't be confused with an empty string: "" means an
// object has an empty name, "(none)" means the accessor returned null. It also keeps std::string
// from being built from null.
std::string text(const char* value) { return value ? value : "(none)"; }

// Constructors that reach a file in different ways must agree on its inode, device, dentry, mount
// and names. Only operation, flags and mode differ by row, because they depend on what the caller
// passed or on how the file was opened.
TEST(FileInfo, EachConstructorDescribesTheFile) {
  LoadedPlatform w;
  // Set before an object is built, so that device 8:1 is what the accessors report: 8 * 256 + 1 =
  // 2049 in the combined form.
  ukshim_sb_set_device(w.rootSb, 8, 1, 1);
  // Opened for append writing because the descriptor and open-file constructors take no flags
  // argument. Their rows expect exactly these flags back, which shows they come from the open
  // file.
  struct file* open = ukshim_vfs_open(w.rootMnt, w.passwd, kWrOnly | kAppend);
  const int fd = ukshim_task_install_file(w.init, open);
  struct Row {
    const char* what;
    // Construction is deferred to the loop, so it runs under the row's trace and a failure names
    // its row.
    std::function<BridgeFileInfo*()> make;
    int operation, flags;
    unsigned mode;
  };
  const std::vector<Row> rows = {
      // The mode of a name is its inode's, whatever a creating caller passes.
      {"by name", [] { return bridgeNewFileInfo(BridgeOpen, "/etc/passwd", kRdOnly | kCreat, kReg | 0600); },
       BridgeOpen, kRdOnly | kCreat, kReg | 0644},
      {"by name through a link", [] { return bridgeNewFileInfo(BridgeExec, "/bin/sh", kRdOnly, 0); }, BridgeExec,
       kRdOnly, kReg | 0755},
      {"by descriptor", [fd] { return bridgeNewFileInfoFromFd(BridgeClose, fd); }, BridgeClose, kWrOnly | kAppend,
       kReg | 0644},
      {"by open file", [open] { return bridgeNewFileInfoFromFile(BridgeClose, open); }, BridgeClose, kWrOnly | kAppend,
       kReg | 0644},
      {"by dentry, the inode's mode",
       [&] { return bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, kRdWr, 0); }, BridgeOpen,
       kRdWr, kReg | 0644},
      {"by dentry, a mode argument wins",
       [&] { return bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, kRdWr, kReg | 0600); },
       BridgeOpen, kRdWr, kReg | 0600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileInfo info(row.make());
    ASSERT_TRUE(info);
    // The row's label is part of the logic: only a label containing "link" expects /bin/prog,
    // which is where /bin/sh leads. Renaming that row, or using the word in another label, changes
    // what is checked.
    const bool viaLink = std::string(row.what).find("link") != std::string::npos;
    struct dentry* expected = viaLink ? w.prog : w.passwd;
    EXPECT_EQ(text(info->filename(info->object)), viaLink ? "/bin/prog" : "/etc/passwd");
    EXPECT_EQ(info->operation(info->object), row.operation);
    EXPECT_EQ(info->flags(info->object), row.flags);
    EXPECT_EQ(unsigned(info->mode(info->object)), row.mode);
    EXPECT_EQ(info->inode(info->object), ukshim_vfs_ino(expected));
    EXPECT_EQ(info->device(info->object), 8u * 256 + 1);
    EXPECT_EQ(info->deviceMajor(info->object), 8u);
    EXPECT_EQ(info->deviceMinor(info->object), 1u);
    // Both start as null, so a call that returned true without filling them would fail the
    // comparisons that follow.
    struct dentry* dentry = nullptr;
    struct vfsmount* mnt = nullptr;
    EXPECT_TRUE(info->fsObjects(info->object, &dentry, &mnt));
    EXPECT_EQ(dentry, expected);
    EXPECT_EQ(mnt, w.rootMnt);
    EXPECT_EQ(text(info->deviceName(info->object)), "/dev/sda1");
    EXPECT_EQ(text(info->fsType(info->object)), "ext4");
    EXPECT_FALSE(info->isDeleted(info->object));
    EXPECT_FALSE(info->isNonRootNamespace(info->object));
    EXPECT_TRUE(info->isInProcessNamespace(info->object));
  }
  // Successful construction and the lazily made texts must log nothing, across all the rows
  // together.
  EXPECT_EQ(kernelLog(), "");
  ukshim_task_close_fd(w.init, fd);
  ukshim_vfs_close(open);
}

// With only an inode there is no path to look up, so the name is a fixed placeholder, and the
// device name and filesystem type are null. Mode, inode number and device number are still known
// from the inode itself.
TEST(FileInfo, FromAnInodeHasNoNameNoDentryAndIsNotDeleted) {
  LoadedPlatform w;
  // The minor 17 gives 8 * 256 + 17 = 2065, distinct from the root filesystem's number in the test
  // above.
  ukshim_sb_set_device(w.homeSb, 8, 17, 1);
  FileInfo info(bridgeNewFileInfoFromInode(BridgeClose, w.notes, kRdWr));
  ASSERT_TRUE(info);
  EXPECT_EQ(text(info->filename(info->object)), "<<unknown>>");
  // Preset to a real dentry instead of null, so that a write to the output on failure would show.
  // The mount output is passed as null.
  struct dentry* dentry = w.root;
  EXPECT_FALSE(info->fsObjects(info->object, &dentry, nullptr));
  EXPECT_EQ(dentry, w.root);  // left alone
  EXPECT_FALSE(info->isDeleted(info->object));
  EXPECT_FALSE(info->isNonRootNamespace(info->object));
  EXPECT_TRUE(info->isInProcessNamespace(info->object));
  EXPECT_EQ(info->deviceName(info->object), nullptr);
  EXPECT_EQ(info->fsType(info->object), nullptr);
  EXPECT_EQ(info->flags(info->object), kRdWr);
  EXPECT_EQ(unsigned(info->mode(info->object)), kReg | 0600);
  EXPECT_EQ(info->inode(info->object), ukshim_vfs_ino(w.notes));
  EXPECT_EQ(info->device(info->object), 8u * 256 + 17);
  EXPECT_EQ(kernelLog(), "");
}

// Creating and truncating count as writing even when the access mode is read-only, since kRdOnly
// is zero and adds no bit to the flags.
TEST(FileInfo, WritableMeansAnyWritingFlag) {
  LoadedPlatform w;
  // The last row joins four flags that must not count. If one of them were taken for writing, the
  // single expected false would fail.
  const std::vector<std::pair<int, bool>> rows = {
      {kRdOnly, false},
      {kCreat, true},
      {kWrOnly, true},
      {kRdWr, true},
      {kTrunc, true},
      {kAppend, true},
      {kExcl | kNoCtty | kLargeFile | kDirectory, false},
  };
  for (const auto& [flags, writable] : rows) {
    FileInfo info(bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, flags, 0));
    // Printed in octal to match the way the flag constants are written.
    EXPECT_EQ(info->isWritable(info->object), writable) << std::oct << flags;
  }
}

// Four objects on one file are asked for its writer count as writers come and go. The one made by
// name keeps the number from its construction; the other three follow the inode.
TEST(FileInfo, WritersAreCountedLiveWhileAnInodeIsHeldElseAtConstruction) {
  LoadedPlatform w;
  struct file* first = ukshim_vfs_open(w.rootMnt, w.passwd, kWrOnly);
  FileInfo byName(bridgeNewFileInfo(BridgeOpen, "/etc/passwd", kRdOnly, 0));
  FileInfo byDentry(bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, kRdOnly, 0));
  FileInfo byInode(bridgeNewFileInfoFromInode(BridgeOpen, w.passwd, kRdOnly));
  FileInfo byFile(bridgeNewFileInfoFromFile(BridgeOpen, first));
  // The raw pointers are only borrowed for the loop; the Held objects keep ownership.
  for (auto* info : {byName.p, byDentry.p, byInode.p, byFile.p}) EXPECT_EQ(info->isWritableAnywhere(info->object), 1u);

  struct file* second = ukshim_vfs_open(w.rootMnt, w.passwd, kRdWr);
  EXPECT_EQ(byName->isWritableAnywhere(byName->object), 1u);  // the snapshot
  // The second writer came after construction, so 2 here against 1 by name separates a live count
  // from a stored one.
  for (auto* info : {byDentry.p, byInode.p, byFile.p}) EXPECT_EQ(info->isWritableAnywhere(info->object), 2u);
  ukshim_vfs_close(second);
  ukshim_vfs_close(first);
  // With both writers closed, the live count falls from 2 to 0 on an object that was built when it
  // was 1.
  EXPECT_EQ(byDentry->isWritableAnywhere(byDentry->object), 0u);

  // A running program keeps writers out: its count is below zero, which reads as none.
  BridgeFile* program = bridgeNewFile();
  ASSERT_EQ(program->openExec(program->object, "/bin/prog"), 0);
  // Built after openExec, so the value stored at construction has to be brought up to zero as
  // well, not just the live one read through the dentry.
  FileInfo runningByName(bridgeNewFileInfo(BridgeExec, "/bin/prog", kRdOnly, 0));
  FileInfo running(bridgeNewFileInfoFromDirectoryEntry(BridgeExec, w.prog, w.rootMnt, kRdOnly, 0));
  EXPECT_EQ(runningByName->isWritableAnywhere(runningByName->object), 0u);
  EXPECT_EQ(running->isWritableAnywhere(running->object), 0u);
  // A plain pointer with no Held around it, so the test gives it back by hand.
  program->release(program->object);
}

// The same device is read through an object made by name and one made from the inode. The combined
// number may lose bits, but the separate major and minor must come back whole.
TEST(FileInfo, DeviceNumbersInBothForms) {
  struct Row {
    unsigned major, minor;
    uint64_t old;
  };
  // The old form is major times 256 plus minor in 16 bits, so a minor above 255 carries into
  // the major's bits (and a large pair wraps).
  const std::vector<Row> rows = {{8, 1, 2049}, {8, 300, 2348}, {259, 70000, (259 * 256 + 70000) & 0xffff}, {0, 0, 0}};
  for (const Row& row : rows) {
    // Each row gets its own platform, so no device number or object carries over from the row
    // before.
    LoadedPlatform w;
    ukshim_sb_set_device(w.rootSb, row.major, row.minor, 1);
    FileInfo byName(bridgeNewFileInfo(BridgeOpen, "/etc/passwd", 0, 0));
    FileInfo byInode(bridgeNewFileInfoFromInode(BridgeOpen, w.passwd, 0));
    for (auto* info : {byName.p, byInode.p}) {
      EXPECT_EQ(info->device(info->object), row.old) << row.major << ":" << row.minor;
      EXPECT_EQ(info->deviceMajor(info->object), row.major);
      EXPECT_EQ(info->deviceMinor(info->object), row.minor);
    }
  }
}

TEST(FileInfo, NamesFromTheCallersMountNamespace) {
  LoadedPlatform w;
  // The constructors resolve and print names as the current task sees them, so switching the task
  // is what moves this test into the other namespace.
  ukshim_set_current(w.contained);
  {
    // Named from the other namespace's root, which is not the system root.
    FileInfo info(bridgeNewFileInfo(BridgeOpen, "/srv/report.txt", 0, 0));
    EXPECT_EQ(text(info->filename(info->object)), "/srv/report.txt");
    // The two namespace questions are independent. This file is outside the root namespace yet
    // inside the caller's own, so both answers are true.
    EXPECT_TRUE(info->isNonRootNamespace(info->object));
    EXPECT_TRUE(info->isInProcessNamespace(info->object));
    EXPECT_EQ(text(info->deviceName(info->object)), "/dev/sdc1");
  }
  {
    // A file of the initial namespace cannot be named from there: the object is still made.
    FileInfo info(bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, 0, 0));
    ASSERT_TRUE(info);
    // The name is empty, not null, which text() would show as "(none)". The caller still gets a
    // usable object whose isInProcessNamespace tells why the name is missing.
    EXPECT_EQ(text(info->filename(info->object)), "");
    EXPECT_FALSE(info->isInProcessNamespace(info->object));
    // The comparison covers text, level and order: the path helper reports first, then the
    // constructor that called it.
    EXPECT_EQ(kernelLog(),
              "<6>tirn: tirn__d_path: kernel_d_path returned NULL for non-deleted file\n"
              "<6>tirn:     basename=passwd\n"
              "<4>tirn: newLinuxFileInfoFromDirectoryEntry: tirn__d_namespace_path returned NULL\n");
  }
  // Both objects are gone by now, as their blocks have ended, so they were built, used and
  // released under the same current task.
  ukshim_set_current(w.init);
  ukshim_log_clear();
}

// Deletion is asked of the dentry at each call, while the name is fixed at construction. An object
// made before the unlink therefore turns deleted but keeps its path.
TEST(FileInfo, DeletedFiles) {
  LoadedPlatform w;
  struct dentry* doomed = w.file(w.tmp, "doomed", "x");
  FileInfo before(bridgeNewFileInfoFromDirectoryEntry(BridgeClose, doomed, w.rootMnt, 0, 0));
  EXPECT_FALSE(before->isDeleted(before->object));
  ukshim_vfs_unlink(doomed);
  EXPECT_TRUE(before->isDeleted(before->object));
  EXPECT_EQ(text(before->filename(before->object)), "/tmp/doomed");

  // A deleted file has no name, silently from the path helper.
  FileInfo after(bridgeNewFileInfoFromDirectoryEntry(BridgeClose, doomed, w.rootMnt, 0, 0));
  // The same dentry as above, yet the object made after the unlink gets an empty name, because the
  // path is looked up only when an object is built.
  EXPECT_EQ(text(after->filename(after->object)), "");
  EXPECT_TRUE(after->isDeleted(after->object));
  // Only the constructor's own warning appears. The helper's two lines, seen for a file that is
  // merely out of reach, must be absent for a deleted one.
  EXPECT_EQ(kernelLog(), "<4>tirn: newLinuxFileInfoFromDirectoryEntry: tirn__d_namespace_path returned NULL\n");

  // A root is its own parent and never deleted, hashed or not.
  FileInfo root(bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.root, w.rootMnt, 0, 0));
  EXPECT_EQ(text(root->filename(root->object)), "/");
  EXPECT_FALSE(root->isDeleted(root->object));
  ukshim_log_clear();
}

// Unusable input must give null and not a half-filled object. The first five rows stay silent; a
// null dentry, mount or inode is logged as an error.
TEST(FileInfo, MissingInputsGiveNoObject) {
  LoadedPlatform w;
  struct file* open = ukshim_vfs_open(w.rootMnt, w.passwd, kRdOnly);
  struct Row {
    const char* what;
    std::function<BridgeFileInfo*()> make;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"no name", [] { return bridgeNewFileInfo(BridgeOpen, nullptr, 0, 0); }, ""},
      {"a name that is not there", [] { return bridgeNewFileInfo(BridgeOpen, "/etc/shadow", 0, 0); }, ""},
      {"a descriptor that is not open", [] { return bridgeNewFileInfoFromFd(BridgeOpen, 9); }, ""},
      {"no file", [] { return bridgeNewFileInfoFromFile(BridgeOpen, nullptr); }, ""},
      {"a file without its mount", [open] { return bridgeNewFileInfoFromFileWithoutMount(BridgeOpen, open); }, ""},
      {"no dentry", [&] { return bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, nullptr, w.rootMnt, 0, 0); },
       "<3>tirn: Constructor called with insufficient data!\n"},
      {"no mount", [&] { return bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, nullptr, 0, 0); },
       "<3>tirn: Constructor called with insufficient data!\n"},
      {"no inode", [] { return bridgeNewFileInfoFromInode(BridgeOpen, nullptr, 0); },
       "<3>tirn: No inode in constructor!\n"},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so the whole log can be compared and a line from one row is not
    // charged to the next.
    ukshim_log_clear();
    EXPECT_EQ(row.make(), nullptr) << row.what;
    EXPECT_EQ(kernelLog(), row.log) << row.what;
  }
  ukshim_vfs_close(open);
  ukshim_log_clear();
}

// Each constructor with its n-th allocation failing: the line it logs (first two allocations),
// and for every n that nothing is left behind.
TEST(FileInfo, AllocationFailuresLogTheirLinesAndLeakNothing) {
  LoadedPlatform w;
  struct file* open = ukshim_vfs_open(w.rootMnt, w.passwd, kRdOnly);
  const int fd = ukshim_task_install_file(w.init, open);
  // These texts are compared whole, so spelling, level prefix and newline must match the logged
  // line exactly.
  const std::string page = "<4>tirn: Not getting a single free page!\n";
  const std::string record = "<3>tirn: Not enought memory for a file info object!\n";
  struct Row {
    const char* what;
    std::function<BridgeFileInfo*()> make;
    std::string first, second;  // the log when allocation 1 or 2 fails ("-": an object is made)
  };
  // By name and by descriptor the first failing allocation is silent and gives no object. By inode
  // the second allocation is not needed for construction, so failing it still yields an object,
  // marked "-".
  const std::vector<Row> rows = {
      {"by name", [] { return bridgeNewFileInfo(BridgeOpen, "/etc/passwd", 0, 0); }, "", page},
      {"by descriptor", [fd] { return bridgeNewFileInfoFromFd(BridgeOpen, fd); }, "", page},
      {"by open file", [open] { return bridgeNewFileInfoFromFile(BridgeOpen, open); }, record, page},
      {"by dentry", [&] { return bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.passwd, w.rootMnt, 0, 0); }, record,
       page},
      {"by inode", [&] { return bridgeNewFileInfoFromInode(BridgeOpen, w.passwd, 0); }, record, "-"},
  };
  // Baselines are taken after the file is opened and installed, so the test's own allocations and
  // references are not counted as leaks.
  const long live = ukshim_live_allocations();
  const long references = ukshim_vfs_references();  // the open file's own
  for (const Row& row : rows) {
    // The loop has no fixed end: n rises until a run completes with no failure injected. A
    // constructor with three allocations is run with n from 1 to 4, and the fourth run ends it, so
    // an added allocation is covered without changing the test.
    for (unsigned long n = 1;; ++n) {
      SCOPED_TRACE(std::string(row.what) + ", allocation " + std::to_string(n));
      ukshim_log_clear();
      ukshim_fail_nth_allocation(n);
      BridgeFileInfo* info = row.make();
      const bool failed = ukshim_injected_failure_happened();
      // Switched off right after construction, so a count the constructor did not reach can't hit
      // a later allocation.
      ukshim_fail_nth_allocation(0);
      // Only the first two allocations have an expected log. From the third on, just the leak
      // checks below apply.
      if (n <= 2) {
        const std::string& expected = n == 1 ? row.first : row.second;
        if (expected == "-") {
          EXPECT_NE(info, nullptr);
        } else {
          EXPECT_EQ(info, nullptr);
          EXPECT_EQ(kernelLog(), expected);
        }
      }
      if (info) {
        // The lazily made texts may be what failed: they answer nothing, then come.
        (void)info->deviceName(info->object);
        (void)info->fsType(info->object);
        info->release(info->object);
      }
      // Checked whether or not an object was made, after its release, so error paths and normal
      // teardown are held to the same baseline.
      EXPECT_EQ(ukshim_live_allocations(), live);
      EXPECT_EQ(ukshim_vfs_references(), references);
      // Leaving comes after the checks, so the run without a failure is tested for leaks too.
      if (!failed) break;
    }
  }
  ukshim_log_clear();
  ukshim_task_close_fd(w.init, fd);
  ukshim_vfs_close(open);
}

TEST(FileInfo, DeviceNameAndTypeAreMadeOnceAndRetriedAfterAFailure) {
  LoadedPlatform w;
  FileInfo info(bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.notes, w.homeMnt, 0, 0));
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(info->deviceName(info->object), nullptr);
  // Armed again for the second accessor, so each text fails on its own first allocation. A failure
  // must not be remembered as the answer, as the calls after the reset show.
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(info->fsType(info->object), nullptr);
  ukshim_fail_nth_allocation(0);
  const char* name = info->deviceName(info->object);
  const char* type = info->fsType(info->object);
  EXPECT_EQ(text(name), "/dev/sdb1");
  EXPECT_EQ(text(type), "xfs");
  // These are plain char pointers, so the comparison is of addresses, not text: the second call
  // must hand out the same stored string.
  EXPECT_EQ(info->deviceName(info->object), name);
  EXPECT_EQ(info->fsType(info->object), type);
}

// Construction gives one reference and get() a second. The first release leaves one, so the object
// still answers; the next brings it to zero and the allocation count returns to its start.
TEST(FileInfo, CountsReferences) {
  LoadedPlatform w;
  const long live = ukshim_live_allocations();
  BridgeFileInfo* info = bridgeNewFileInfo(BridgeOpen, "/etc/passwd", 0, 0);
  info->get(info->object);
  info->release(info->object);
  EXPECT_EQ(text(info->filename(info->object)), "/etc/passwd");  // still held once
  info->release(info->object);
  EXPECT_EQ(ukshim_live_allocations(), live);
}

// An object that looked its file up itself (by name, by descriptor) keeps the dentry and mount it
// hands out alive until it goes: nothing else holds them once the constructor returns.
TEST(FileInfo, WhatItLookedUpItselfIsHeldUntilItGoes) {
  LoadedPlatform w;
  struct file* open = ukshim_vfs_open(w.rootMnt, w.passwd, kRdOnly);
  const int fd = ukshim_task_install_file(w.init, open);
  // Taken with the test's own file already open, so what exceeds it during the loop belongs to the
  // object alone.
  const long references = ukshim_vfs_references();
  const struct {
    const char* what;
    std::function<BridgeFileInfo*()> make;
  } rows[] = {
      {"by name", [] { return bridgeNewFileInfo(BridgeOpen, "/etc/passwd", 0, 0); }},
      {"by descriptor", [fd] { return bridgeNewFileInfoFromFd(BridgeClose, fd); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    BridgeFileInfo* info = row.make();
    ASSERT_NE(info, nullptr);
    // A greater count, not an exact one: how many references an object needs is its own matter, as
    // long as it has some and returns them all.
    EXPECT_GT(ukshim_vfs_references(), references);
    info->release(info->object);
    EXPECT_EQ(ukshim_vfs_references(), references);
  }
  ukshim_task_close_fd(w.init, fd);
  ukshim_vfs_close(open);
}

// ---- Mounts and unmounts.

// /dev with the block devices sdb1 (8:17) and sdx (259:300) and a link to sdb1 by label; /home's
// filesystem sits on a block device.
struct Devices {
  struct dentry* dev;
  explicit Devices(LoadedPlatform& w) {
    dev = ukshim_vfs_create(w.root, "dev", kDir | 0755, 0);
    // This number belongs to the device node, apart from the number of the filesystem the node
    // lies on. A mount's expected device comes from here, an unmount's from the superblock set
    // below.
    ukshim_vfs_set_rdev(ukshim_vfs_create(dev, "sdb1", kBlk | 0660, 0), 8, 17);
    ukshim_vfs_set_rdev(ukshim_vfs_create(dev, "sdx", kBlk | 0660, 0), 259, 300);
    struct dentry* byLabel = ukshim_vfs_create(dev, "by-label", kDir | 0755, 0);
    ukshim_vfs_symlink(byLabel, "home", "/dev/sdb1");
    ukshim_sb_set_device(w.homeSb, 8, 17, 1);
  }
};

// What one filesystem object must answer. A null text means the accessor has to return null, not
// an empty string.
struct Expected {
  const char *deviceName, *mountPoint, *type;
  uint64_t device;
  uint32_t major, minor;
  int propagation;
};

void expectFilesystem(BridgeFilesystemInfo* info, int operation, const Expected& e) {
  // A fatal check leaves only this helper, so the caller carries on with its next row. It also
  // keeps the calls below from going through a null pointer.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->operation(info->object), operation);
  EXPECT_EQ(text(info->deviceName(info->object)), text(e.deviceName));
  EXPECT_EQ(text(info->mountPoint(info->object)), text(e.mountPoint));
  EXPECT_EQ(text(info->type(info->object)), text(e.type));
  EXPECT_EQ(info->device(info->object), e.device);
  EXPECT_EQ(info->deviceMajor(info->object), e.major);
  EXPECT_EQ(info->deviceMinor(info->object), e.minor);
  EXPECT_EQ(info->propagationCount(info->object), e.propagation);
}

// At mount time the filesystem does not exist yet, so the answers come from the caller's names. A
// device name that leads to a block device is resolved and gives the numbers; one that doesn't is
// kept as given with device 0.
TEST(FilesystemInfo, Mounts) {
  LoadedPlatform w;
  Devices devices(w);
  struct Row {
    const char *what, *deviceName, *directoryName, *type;
    Expected expected;
  };
  // The link row expects the target's name, /dev/sdb1, and 8 * 256 + 17 = 2065. For 259:300 the
  // sum is 66604, which wraps in 16 bits to 1068 while major and minor stay whole.
  const std::vector<Row> rows = {
      {"a block device", "/dev/sdb1", "/home", "xfs", {"/dev/sdb1", "/home", "xfs", 8 * 256 + 17, 8, 17, 0}},
      {"a device through a link", "/dev/by-label/home", "/tmp", "xfs", {"/dev/sdb1", "/tmp", "xfs", 2065, 8, 17, 0}},
      {"a minor above 255",
       "/dev/sdx",
       "/tmp",
       "ext4",
       {"/dev/sdx", "/tmp", "ext4", (259 * 256 + 300) & 0xffff, 259, 300, 0}},
      {"a device name that is no file", "tmpfs", "/tmp", "tmpfs", {"tmpfs", "/tmp", "tmpfs", 0, 0, 0, 0}},
      {"a file that is no device", "/etc/passwd", "/tmp", "ext4", {"/etc/passwd", "/tmp", "ext4", 0, 0, 0, 0}},
      {"no directory", "tmpfs", nullptr, "tmpfs", {"tmpfs", nullptr, "tmpfs", 0, 0, 0, 0}},
      {"a directory that is not there", "tmpfs", "/mnt/new", "tmpfs", {"tmpfs", "/mnt/new", "tmpfs", 0, 0, 0, 0}},
      {"no type", "tmpfs", "/tmp", nullptr, {"tmpfs", "/tmp", nullptr, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FilesystemInfo info(bridgeNewFilesystemInfo(BridgeMount, row.deviceName, row.directoryName, row.type));
    expectFilesystem(info.p, BridgeMount, row.expected);
  }
  // The device name is the one text a mount can't do without; a missing directory or type still
  // gave an object above.
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeMount, nullptr, "/tmp", "tmpfs"), nullptr);
  EXPECT_EQ(kernelLog(), "");
}

TEST(FilesystemInfo, Unmounts) {
  LoadedPlatform w;
  Devices devices(w);
  // /tmp carries a tmpfs (no block device) shared with a peer at /peer, and a mount at
  // tmp/data in each of the two.
  struct vfsmount* scratch = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "scratch");
  ukshim_mount_attach(scratch, w.rootMnt, w.tmp);
  struct dentry* data = ukshim_vfs_create(ukshim_mount_root(scratch), "data", kDir | 0755, 0);
  ukshim_mount_attach(ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs"), scratch, data);
  struct vfsmount* peer = ukshim_mount_bind(scratch);
  ukshim_mount_attach(peer, w.rootMnt, ukshim_vfs_create(w.root, "peer", kDir | 0755, 0));
  // Made peers only after the first mount on data is in place; the peer's copy is then attached by
  // hand. Both mounts show the same tree, so the same dentry serves as mount point in each.
  ukshim_mount_make_peers(scratch, peer);
  ukshim_mount_attach(ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs"), peer, data);

  struct Row {
    const char *what, *directoryName, *type;
    Expected expected;
  };
  // The last number counts the places an unmount reaches, the named one included: 1 for a mount
  // standing alone, 2 for /tmp/data with its copy under /peer.
  const std::vector<Row> rows = {
      // The type is the mount's own, not the argument.
      {"a block device's filesystem", "/home", "ext4", {"/dev/sdb1", "/home", "xfs", 2065, 8, 17, 1}},
      {"a filesystem without a block device", "/tmp", "ext4", {"scratch", "/tmp", "tmpfs", 0, 0, 0, 1}},
      {"a mount that propagation put in two places", "/tmp/data", nullptr, {"tmpfs", "/tmp/data", "tmpfs", 0, 0, 0, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The device name passed here must not turn up in the result, which takes name, type and
    // numbers from the mount found at the directory.
    FilesystemInfo info(bridgeNewFilesystemInfo(BridgeUmount, "ignored", row.directoryName, row.type));
    expectFilesystem(info.p, BridgeUmount, row.expected);
  }

  // No object for a directory that is no mount's root, is not there or is not given, nor for
  // an operation that is no mount or unmount.
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeUmount, "/dev/sda1", "/etc", "ext4"), nullptr);
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeUmount, "/dev/sda1", "/mnt", "ext4"), nullptr);
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeUmount, "/dev/sda1", nullptr, "ext4"), nullptr);
  // These arguments would do for a mount, so only the operation can be the reason for the null.
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeOpen, "/dev/sdb1", "/home", "xfs"), nullptr);
  EXPECT_EQ(kernelLog(), "");
}

TEST(FilesystemInfo, AnUnnameableMountPointLogsCriticallyAndKeepsTheGivenName) {
  LoadedPlatform w;
  // A task of the other namespace chrooted to /srv, whose working directory stays at that
  // namespace's top, where /opt carries a mount: reachable by a relative name, yet from
  // neither the system root nor the task's root.
  struct dentry* opt = ukshim_vfs_create(ukshim_mount_root(w.otherMnt), "opt", kDir | 0755, 0);
  struct vfsmount* optMnt = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "none");
  ukshim_mount_attach(optMnt, w.otherMnt, opt);
  ukshim_task_set_root(w.contained, w.otherMnt, w.srv);
  ukshim_task_set_pwd(w.contained, w.otherMnt, ukshim_mount_root(w.otherMnt));
  // Must follow the root and working directory changes and precede the construction, which
  // resolves "opt" from this task's working directory.
  ukshim_set_current(w.contained);

  FilesystemInfo info(bridgeNewFilesystemInfo(BridgeUmount, "none", "opt", "tmpfs"));
  // With no full path to be had, the mount point stays the relative "opt" that was passed. The
  // object is still complete, with the type and count of the mount it found.
  expectFilesystem(info.p, BridgeUmount, {"none", "opt", "tmpfs", 0, 0, 0, 1});
  const std::string log = kernelLog();
  // Matched by pattern because the two logged pointers change from run to run; the optional second
  // 0x accepts either way of printing them. The rest of the text is fixed.
  EXPECT_TRUE(
      std::regex_match(log, std::regex("<6>tirn: tirn__d_path: kernel_d_path returned NULL for non-deleted file\n"
                                       "<6>tirn:     basename=/\n"
                                       "<2>tirn: tirn__d_path failed for mnt=0x(0x)?[0-9a-f]+ fstype=tmpfs, "
                                       "dentry=0x(0x)?[0-9a-f]+ deleted=0\n")))
      << log;
  ukshim_set_current(w.init);
  ukshim_log_clear();
}

TEST(FilesystemInfo, AllocationFailuresLeakNothing) {
  LoadedPlatform w;
  Devices devices(w);
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeNewFilesystemInfo(BridgeMount, "/dev/sdb1", "/home", "xfs"), nullptr);
  ukshim_fail_nth_allocation(0);
  // The failure line is checked for the first allocation of a mount only; the loop below looks at
  // leaks and leaves the log aside.
  EXPECT_EQ(kernelLog(), "<3>tirn: tirn_alloc() failed\n");

  const long live = ukshim_live_allocations();
  // One set of arguments serves both operations, as /home is both an existing directory and a
  // mount's root.
  for (int operation : {BridgeMount, BridgeUmount}) {
    for (unsigned long n = 1;; ++n) {
      SCOPED_TRACE("operation " + std::to_string(operation) + ", allocation " + std::to_string(n));
      ukshim_fail_nth_allocation(n);
      BridgeFilesystemInfo* info = bridgeNewFilesystemInfo(operation, "/dev/sdb1", "/home", "xfs");
      const bool failed = ukshim_injected_failure_happened();
      ukshim_fail_nth_allocation(0);
      // Some failures may still leave an object, so it is released when there is one, and the
      // counts must match either way.
      if (info) info->release(info->object);
      EXPECT_EQ(ukshim_live_allocations(), live);
      // Compared with the count the platform holds in its own field, so references left by an
      // earlier round would show as well.
      EXPECT_EQ(ukshim_vfs_references(), w.references);
      if (!failed) break;
    }
  }
  ukshim_log_clear();
}

}  // namespace
