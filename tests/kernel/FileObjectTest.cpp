// The file object, its check orders, its three ways of opening and its reference count; the
// system root; the filesystem factory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ukshim/ukshim.h>

#include "kernel/support/KernelWorld.h"
#include "kernel/support/PlatformBridge.h"

namespace {

// The kernel's x86-64 open flags (the C library's O_LARGEFILE is 0 on 64-bit builds).
constexpr int kRdOnly = 0, kWrOnly = 1, kRdWr = 2, kTrunc = 01000, kAppend = 02000, kLargeFile = 0100000;
// Errno values, kept positive here; the calls under test return them negated, so the expectations
// read -kEBUSY and the like.
constexpr int kEPERM = 1, kENOENT = 2, kEIO = 5, kEBADF = 9, kEAGAIN = 11, kEACCES = 13, kEBUSY = 16, kENOTDIR = 20,
              kEISDIR = 21, kEINVAL = 22, kETXTBSY = 26, kEROFS = 30, kELOOP = 40;
// File-type bits of an inode mode, combined with permission bits when a dentry is created, as in
// kDir | 0755.
constexpr unsigned kDir = 0040000, kReg = 0100000, kFifo = 0010000;
// Superblock flags handed to ukshim_sb_set_flags; file locks become mandatory only on a filesystem
// that carries the second one, as the truncate rows show.
constexpr unsigned long kReadOnlyFs = 1, kMandatoryLocks = 64;
// An inode flag, not a mode bit: ukshim_vfs_set_inode_flags puts it on a file that is already
// open.
constexpr unsigned kAppendOnly = 4;

// A file object that is always given back.
struct FileObject {
  // One reference on the bridge's object, owned by this wrapper; null when construction failed or
  // when a test has already given the reference back.
  BridgeFile* f;
  explicit FileObject(BridgeFile* file) : f(file) {}
  FileObject() : f(bridgeNewFile()) {}
  ~FileObject() {
    // A test that releases by hand must set f to null first, or the same reference would be
    // dropped twice.
    if (f) f->release(f->object);
  }
  // The bridge exposes plain function pointers, so calls name the object again as first argument:
  // file->close(file->object).
  BridgeFile* operator->() const { return f; }
};

// A filesystem whose dentry open answers -ENOTDIR, as NFSv4 may: /nfs with a file, a directory
// and a pipe.
struct NfsMount {
  struct vfsmount* mnt;
  struct dentry *file, *dir, *fifo;
  explicit NfsMount(KernelWorld& w) {
    struct super_block* sb = ukshim_sb_new("nfs4", 0);
    // The first error is what the dentry open answers; the second, 0 here, belongs to reading
    // attributes. With -ENOTDIR set, an open by name on this mount has to take its second route.
    ukshim_sb_set_errors(sb, -kENOTDIR, 0);
    mnt = ukshim_mount_new(sb, "server:/export");
    // Creates /nfs in the world's root tree and mounts there, so that path lookups reach the new
    // filesystem.
    ukshim_mount_attach(mnt, w.rootMnt, ukshim_vfs_create(w.root, "nfs", kDir | 0755, 0));
    // Created under the mount's own root, not in the /nfs directory it covers, where the mount
    // would hide it.
    file = w.file(ukshim_mount_root(mnt), "file", "remote");
    dir = ukshim_vfs_create(ukshim_mount_root(mnt), "dir", kDir | 0755, 0);
    fifo = ukshim_vfs_create(ukshim_mount_root(mnt), "fifo", kFifo | 0644, 0);
  }
};

// The rows state two outcomes: the result of openDentry and what isWritable says afterwards. A
// refused write open still counts as writable, since the access is recorded before the later
// checks.
TEST(LinuxFile, OpenDentryChecksInOrder) {
  using Target = std::pair<struct dentry*, struct vfsmount*>;
  struct Row {
    const char* what;
    int flags;
    // Whether read permission is checked: another owner's 0600 file gives -EACCES with true and
    // opens with false.
    bool check;
    // Prepares the world and answers what to open; `other` may hold a file object.
    std::function<Target(KernelWorld&, FileObject& self, FileObject& other)> target;
    int result;
    // Expected isWritable after the attempt, successful or not. A kWrOnly open of a dentry without
    // an inode fails with -ENOENT and still leaves true.
    bool writable;
  };
  // Makes the current task one that owns notes.txt but not /etc/passwd, which the permission rows
  // depend on.
  auto user = [](KernelWorld& w) { ukshim_set_current(ukshim_task_new(300, w.initNs, w.initUts, 1000, 1)); };
  const std::vector<Row> rows = {
      {"already open", kRdOnly, false,
       [](KernelWorld& w, FileObject& self, FileObject&) -> Target {
         // Opens self beforehand, so that the call in the loop meets an object already in use.
         EXPECT_EQ(self->openDentry(self->object, w.passwd, w.rootMnt, kRdOnly, false), 0);
         return std::make_pair(w.passwd, w.rootMnt);
       },
       -kEBUSY, false},
      {"no dentry", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         return std::make_pair((struct dentry*)nullptr, w.rootMnt);
       },
       -kEINVAL, false},
      {"no mount", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         return std::make_pair(w.passwd, (struct vfsmount*)nullptr);
       },
       -kEINVAL, false},
      {"no inode, after the access is known", kWrOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         struct dentry* negative = ukshim_vfs_create(w.tmp, "negative", kReg | 0644, 0);
         // Leaves the name without an inode, the state of a dentry whose file does not exist.
         ukshim_vfs_drop_inode(negative);
         return std::make_pair(negative, w.rootMnt);
       },
       -kENOENT, true},
      {"symbolic link", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // The link's own dentry is handed over, not its target. openDentry does not follow it,
         // whereas open by name does, as /bin/sh shows in the next test.
         return std::make_pair(ukshim_vfs_symlink(w.tmp, "link", "/etc/passwd"), w.rootMnt);
       },
       -kELOOP, false},
      {"directory read-write", kRdWr, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target { return std::make_pair(w.etc, w.rootMnt); }, -kEISDIR,
       true},
      {"directory read-only passes, then is not regular", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target { return std::make_pair(w.etc, w.rootMnt); }, -kEBADF,
       false},
      {"write refused by permission", kWrOnly, false,
       [&](KernelWorld& w, FileObject&, FileObject&) -> Target {
         user(w);
         return std::make_pair(w.passwd, w.rootMnt);
       },
       -kEACCES, true},
      {"O_TRUNC asks for write", kRdOnly | kTrunc, false,
       [&](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // The access bits say read-only (0 | 01000), but truncating changes the file, so write
         // permission is required and isWritable becomes true.
         user(w);
         return std::make_pair(w.passwd, w.rootMnt);
       },
       -kEACCES, true},
      {"another owner's file, read, checked", kRdOnly, true,
       [&](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // 0600 leaves others no read bit. The next row prepares the same file, so only the check
         // argument separates -EACCES from success.
         ukshim_vfs_set_mode(w.passwd, kReg | 0600);
         user(w);
         return std::make_pair(w.passwd, w.rootMnt);
       },
       -kEACCES, false},
      {"another owner's file, read, unchecked", kRdOnly, false,
       [&](KernelWorld& w, FileObject&, FileObject&) -> Target {
         ukshim_vfs_set_mode(w.passwd, kReg | 0600);
         user(w);
         return std::make_pair(w.passwd, w.rootMnt);
       },
       0, false},
      {"own file, read, checked: no check for the owner", kRdOnly, true,
       [&](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // 0200 denies reading even to the owner, so an ordinary permission check would refuse;
         // the result 0 shows that the owner skips it.
         ukshim_vfs_set_mode(w.notes, kReg | 0200);
         user(w);
         return std::make_pair(w.notes, w.homeMnt);
       },
       0, false},
      {"write on a read-only filesystem", kRdWr, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // The flag goes on the home filesystem because notes.txt lives on the mount at /home, not
         // on the root one.
         ukshim_sb_set_flags(w.homeSb, kReadOnlyFs);
         return std::make_pair(w.notes, w.homeMnt);
       },
       -kEROFS, true},
      {"write while openExec holds the program", kWrOnly, false,
       [](KernelWorld& w, FileObject&, FileObject& other) -> Target {
         // other lives beside self in the loop's block, so it still holds the program when self
         // tries to write. Were it closed before that, the denial would be gone and the open would
         // not answer -ETXTBSY.
         EXPECT_EQ(other->openExec(other->object, "/bin/prog"), 0);
         return std::make_pair(w.prog, w.rootMnt);
       },
       -kETXTBSY, true},
      {"the dentry open's own error", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target {
         // The injected -EIO has to come back unchanged from the dentry open.
         ukshim_sb_set_errors(w.homeSb, -kEIO, 0);
         return std::make_pair(w.notes, w.homeMnt);
       },
       -kEIO, false},
      {"read", kRdOnly, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target { return std::make_pair(w.passwd, w.rootMnt); }, 0,
       false},
      {"append", kWrOnly | kAppend, false,
       [](KernelWorld& w, FileObject&, FileObject&) -> Target { return std::make_pair(w.passwd, w.rootMnt); }, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new world per row keeps one row's mode, flag and current-task changes from reaching the
    // next. It is declared outside the inner block so that it outlives the file objects.
    KernelWorld w;
    {
      FileObject self, other;
      // Must run before wasOpen is read, because the first row's target opens self.
      auto [dentry, mnt] = row.target(w, self, other);
      const bool wasOpen = self->isOpen(self->object);
      EXPECT_EQ(self->openDentry(self->object, dentry, mnt, row.flags, row.check), row.result);
      // A failed open leaves the object closed, except that -EBUSY must not disturb the file it
      // already holds.
      EXPECT_EQ(self->isOpen(self->object), row.result == 0 || wasOpen);
      if (!wasOpen) {
        EXPECT_EQ(self->isWritable(self->object), row.writable);
      }
    }
    // Read after both file objects are gone, so a line logged while closing would show up as well.
    EXPECT_EQ(kernelLog(), "");
  }
}

TEST(LinuxFile, OpensByNameFollowingLinks) {
  struct Row {
    const char* name;
    int flags;
    int result;
    // The first four bytes of the content, or null where the open must fail.
    const char* firstBytes;
  };
  // /bin/sh is a link to the program, hence the ELF magic. /etc is found but refused with -EBADF,
  // just as openDentry refuses a directory opened read-only.
  const std::vector<Row> rows = {
      {"/etc/passwd", kRdOnly, 0, "root"},
      {"/bin/sh", kRdOnly, 0, "\177ELF"},
      {"etc/passwd", kRdOnly, 0, "root"},  // from the working directory
      {"/home/user/notes.txt", kRdOnly, 0, "priv"},
      {"/etc/missing", kRdOnly, -kENOENT, nullptr},
      {"/loop1", kRdOnly, -kELOOP, nullptr},
      {"/etc/passwd/below", kRdOnly, -kENOTDIR, nullptr},  // the lookup's own: no second route
      {"/etc", kRdOnly, -kEBADF, nullptr},
      {nullptr, kRdOnly, -kEINVAL, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name ? row.name : "(no name)");
    KernelWorld w;
    FileObject file;
    EXPECT_EQ(file->open(file->object, row.name, row.flags, false), row.result);
    if (row.firstBytes) {
      char bytes[4] = {};
      EXPECT_EQ(file->read(file->object, bytes, 4), 4);
      // The length is passed explicitly because the four bytes leave no room for a terminator.
      EXPECT_EQ(std::string(bytes, 4), row.firstBytes);
      // The object still holds the file from the first open, so even the same name is refused
      // until it is closed.
      EXPECT_EQ(file->open(file->object, row.name, row.flags, false), -kEBUSY);
    }
    EXPECT_EQ(kernelLog(), "");
  }
}

TEST(LinuxFile, NotADirectoryFromTheDentryOpenFallsBackToTheOpenByName) {
  KernelWorld w;
  NfsMount nfs(w);
  {
    FileObject file;
    // The dentry open answers -ENOTDIR here, and open then tries again by name; the caller sees
    // only the success of that second route.
    EXPECT_EQ(file->open(file->object, "/nfs/file", kRdWr, true), 0);
    EXPECT_TRUE(file->isWritable(file->object));
    char bytes[6] = {};
    EXPECT_EQ(file->read(file->object, bytes, 6), 6);
    EXPECT_EQ(std::string(bytes, 6), "remote");
    // Closing before the log is read makes the empty-log check cover the close too.
    EXPECT_EQ(file->close(file->object), 0);
    EXPECT_EQ(kernelLog(), "");
  }
  FileObject dir;
  EXPECT_EQ(dir->open(dir->object, "/nfs/dir", kRdWr, false), -kEISDIR);  // the directory check comes first
  // Two refused opens but one log line: the kRdWr one is stopped by the directory check, while
  // this one gets as far as the -ENOTDIR and fails on the second route with -21, which is
  // -kEISDIR.
  EXPECT_EQ(dir->open(dir->object, "/nfs/dir", kWrOnly, false), -kEISDIR);
  EXPECT_EQ(kernelLog(), "<3>tirn: NFSv4 backup route failure -21\n\n");
  EXPECT_FALSE(dir->isOpen(dir->object));
  ukshim_log_clear();
}

// Where a row sets up two obstacles, the expected error tells which check comes first: an
// append-only file on a read-only filesystem gives -EROFS, not -EPERM.
TEST(LinuxFile, TruncateChecksInOrder) {
  struct Row {
    const char* what;
    const char* name;  // nullptr: not open
    int flags;
    std::function<void(KernelWorld&, struct dentry*)> after;  // after the open
    // Without O_LARGEFILE the largest accepted length is 0x7FFFFFFF (2147483647); one byte more
    // gives -EINVAL.
    long long length;
    int result;
  };
  const std::vector<Row> rows = {
      {"negative length before not open", nullptr, 0, nullptr, -1, -kEINVAL},
      {"not open", nullptr, 0, nullptr, 0, -kEBADF},
      {"directory", "/nfs/dir", kRdOnly, nullptr, 0, -kEISDIR},
      {"not a regular file", "/nfs/fifo", kRdOnly, nullptr, 0, -kEINVAL},
      {"not opened for writing", "/tmp/data", kRdOnly, nullptr, 0, -kEINVAL},
      {"read-only filesystem before append-only", "/tmp/data", kRdWr,
       [](KernelWorld& w, struct dentry* d) {
         ukshim_sb_set_flags(w.rootSb, kReadOnlyFs);
         ukshim_vfs_set_inode_flags(d, kAppendOnly);
       },
       0, -kEROFS},
      {"0x80000000 bytes without O_LARGEFILE, before append-only", "/tmp/data", kRdWr,
       [](KernelWorld&, struct dentry* d) { ukshim_vfs_set_inode_flags(d, kAppendOnly); }, 0x80000000LL, -kEINVAL},
      {"0x7FFFFFFF bytes without O_LARGEFILE", "/tmp/data", kRdWr, nullptr, 0x7FFFFFFFLL, 0},
      {"0x80000000 bytes with O_LARGEFILE", "/tmp/data", kRdWr | kLargeFile, nullptr, 0x80000000LL, 0},
      {"append-only", "/tmp/data", kRdWr,
       [](KernelWorld&, struct dentry* d) { ukshim_vfs_set_inode_flags(d, kAppendOnly); }, 0, -kEPERM},
      {"a lease to break", "/tmp/data", kRdWr,
       [](KernelWorld&, struct dentry* d) { ukshim_vfs_add_lock(d, 1, 0, 100); }, 2, -kEAGAIN},
      {"mandatory lock over the cut range", "/tmp/data", kRdWr,
       [](KernelWorld& w, struct dentry* d) {
         // Locks are mandatory only with both marks: this filesystem flag, and a mode with
         // set-group-ID (02000) but no group execute (010), as in 02644.
         ukshim_sb_set_flags(w.rootSb, kMandatoryLocks);
         ukshim_vfs_set_mode(d, kReg | 02644);
         // Cutting ten bytes down to 2 removes bytes 2 to 9. The lock on 6 to 7 lies inside that
         // range, so the truncate is refused.
         ukshim_vfs_add_lock(d, 0, 6, 7);
       },
       2, -kEAGAIN},
      {"mandatory lock past the old size", "/tmp/data", kRdWr,
       [](KernelWorld& w, struct dentry* d) {
         ukshim_sb_set_flags(w.rootSb, kMandatoryLocks);
         ukshim_vfs_set_mode(d, kReg | 02644);
         // The lock on 50 to 60 starts beyond the ten existing bytes, so the cut does not touch
         // it.
         ukshim_vfs_add_lock(d, 0, 50, 60);
       },
       2, 0},
      {"lock not mandatory without the mount's consent", "/tmp/data", kRdWr,
       [](KernelWorld&, struct dentry* d) {
         // The mode alone is not enough: the filesystem flag is absent, so even a lock over the
         // whole file is no obstacle.
         ukshim_vfs_set_mode(d, kReg | 02644);
         ukshim_vfs_add_lock(d, 0, 0, 100);
       },
       2, 0},
      {"lock not mandatory with group execute", "/tmp/data", kRdWr,
       [](KernelWorld& w, struct dentry* d) {
         ukshim_sb_set_flags(w.rootSb, kMandatoryLocks);
         // 02654 is 02644 plus group execute (010), which makes the set-group-ID bit mean its
         // usual thing instead of mandatory locking.
         ukshim_vfs_set_mode(d, kReg | 02654);
         ukshim_vfs_add_lock(d, 0, 0, 100);
       },
       2, 0},
      {"shrink", "/tmp/data", kWrOnly, nullptr, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KernelWorld w;
    // Provides an open directory and an open pipe for truncate to refuse. On this mount they open
    // through the second route, whereas open answers -EBADF for the ordinary directory /etc.
    NfsMount nfs(w);
    struct dentry* data = w.file(w.tmp, "data", "0123456789");
    {
      FileObject file;
      if (row.name) {
        ASSERT_EQ(file->open(file->object, row.name, row.flags, false), 0);
      }
      // Applied only after the open, since the same change made earlier could stop the open
      // itself: a read-only filesystem already refuses kRdWr there with -EROFS.
      if (row.after) row.after(w, data);
      EXPECT_EQ(file->truncate(file->object, row.length), row.result);
      // On success the size is exactly the requested length, including growth to 0x80000000; a
      // refusal must leave the ten bytes as they were.
      EXPECT_EQ(ukshim_vfs_size(data), row.result == 0 ? row.length : 10);
      // Write access taken for the cut is given back: only the open file's remains.
      EXPECT_EQ(ukshim_vfs_writecount(data), row.name && (row.flags & 3) ? 1 : 0);
    }
    EXPECT_EQ(kernelLog(), "");
  }
}

TEST(LinuxFile, ExecOpenKeepsWritersOutUntilClose) {
  KernelWorld w;
  FileObject program, writer;
  EXPECT_EQ(program->openExec(program->object, "/bin/sh"), 0);
  EXPECT_FALSE(program->isWritable(program->object));
  // A negative count means that writers are denied; an ordinary write open would raise it to 1
  // instead.
  EXPECT_EQ(ukshim_vfs_writecount(w.prog), -1);
  // The object is already in use, and that is reported whatever the name.
  EXPECT_EQ(program->openExec(program->object, "/bin/prog"), -kEBUSY);
  EXPECT_EQ(writer->open(writer->object, "/bin/prog", kWrOnly, false), -kETXTBSY);
  EXPECT_EQ(program->close(program->object), 0);
  // close takes back the denial, -1 to 0, which is what lets the writer in on the next line.
  EXPECT_EQ(ukshim_vfs_writecount(w.prog), 0);
  EXPECT_EQ(writer->open(writer->object, "/bin/prog", kWrOnly, false), 0);
  // And the other way round: a program open for writing cannot be executed.
  EXPECT_EQ(program->openExec(program->object, "/bin/prog"), -kETXTBSY);
  // After the refused attempt the object is closed again, so this call reports its own error and
  // not -EBUSY.
  EXPECT_EQ(program->openExec(program->object, "/etc"), -kEACCES);
  EXPECT_EQ(program->openExec(program->object, "/bin/none"), -kENOENT);
}

TEST(LinuxFile, ACloneSharesTheCallersPositionAndPutsItBackOnClose) {
  KernelWorld w;
  struct file* callers = ukshim_vfs_open(w.rootMnt, w.passwd, kRdOnly);
  ASSERT_NE(callers, nullptr);
  // Set before cloning, because the clone remembers the position it finds, and 5 is what close
  // must restore.
  ukshim_vfs_file_set_position(callers, 5);
  FileObject clone(bridgeCloneFile(callers));
  ASSERT_NE(clone.f, nullptr);
  EXPECT_FALSE(clone->isWritable(clone->object));
  char bytes[4] = {};
  EXPECT_EQ(clone->read(clone->object, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "x:0:");
  // Reading four bytes from position 5 moves the caller's own file to 9, since both use one open
  // file.
  EXPECT_EQ(ukshim_vfs_file_position(callers), 9);
  // Whence 2 counts from the end, so the answer is the file's size, 26.
  EXPECT_EQ(clone->seek(clone->object, 0, 2), 26);
  EXPECT_EQ(ukshim_vfs_file_position(callers), 26);
  // For a clone, close answers the restored position, not the 0 that closing a file opened by name
  // gives.
  EXPECT_EQ(clone->close(clone->object), 5);
  EXPECT_EQ(ukshim_vfs_file_position(callers), 5);
  EXPECT_FALSE(clone->isOpen(clone->object));

  // The clone holds the file by a reference of its own.
  FileObject second(bridgeCloneFile(callers));
  // Drops the caller's reference only; the open-file count stays at 1 until the clone's is
  // released as well.
  ukshim_vfs_close(callers);
  EXPECT_EQ(second->length(second->object), 26);
  EXPECT_EQ(ukshim_open_file_count(), 1);
  second->release(second->object);
  // Keeps the wrapper's destructor from releasing the object a second time.
  second.f = nullptr;
  EXPECT_EQ(ukshim_open_file_count(), 0);

  struct file* writable = ukshim_vfs_open(w.rootMnt, w.passwd, kRdWr);
  FileObject writableClone(bridgeCloneFile(writable));
  // The clone takes its writability from the mode of the file it was given; the read-only one
  // above answered false.
  EXPECT_TRUE(writableClone->isWritable(writableClone->object));
  writableClone->release(writableClone->object);
  writableClone.f = nullptr;
  ukshim_vfs_close(writable);

  struct file* directory = ukshim_vfs_open(w.rootMnt, w.etc, kRdOnly);
  // A clone is refused for a directory, and likewise for a null file, by returning null.
  EXPECT_EQ(bridgeCloneFile(directory), nullptr);
  EXPECT_EQ(bridgeCloneFile(nullptr), nullptr);
  ukshim_vfs_close(directory);
}

TEST(LinuxFile, ReadsWritesSeeksAndMeasures) {
  KernelWorld w;
  struct dentry* data = w.file(w.tmp, "data", "hello");
  FileObject file;
  ASSERT_EQ(file->open(file->object, "/tmp/data", kRdWr, false), 0);
  EXPECT_EQ(file->write(file->object, "J", 1), 1);
  EXPECT_EQ(file->seek(file->object, 3, 0), 3);
  EXPECT_EQ(file->seek(file->object, 0, 3), -kEINVAL);
  // The refused whence left the position at 3, so one step on from there gives 4.
  EXPECT_EQ(file->seek(file->object, 1, 1), 4);
  EXPECT_EQ(file->write(file->object, "!!", 2), 2);
  // Writing J at 0 gives "Jello"; two bytes at 4 then replace the o and extend the file from 5 to
  // 6 bytes.
  EXPECT_EQ(std::string(ukshim_vfs_data(data), 6), "Jell!!");
  EXPECT_EQ(file->length(file->object), 6);
  // From here on reading attributes fails on the root filesystem, while opening still works.
  ukshim_sb_set_errors(w.rootSb, 0, -kEIO);
  EXPECT_EQ(file->length(file->object), 6);  // the inode's size stands in for the attributes
  EXPECT_EQ(file->close(file->object), 0);
  EXPECT_FALSE(file->isWritable(file->object));

  // Every operation of a closed file.
  char byte;
  EXPECT_EQ(file->close(file->object), -kEBADF);
  EXPECT_EQ(file->length(file->object), -kEBADF);
  EXPECT_EQ(file->seek(file->object, 0, 0), -kEBADF);
  EXPECT_EQ(file->read(file->object, &byte, 1), -kEBADF);
  EXPECT_EQ(file->write(file->object, "x", 1), -kEBADF);
  EXPECT_EQ(file->unlink(file->object), -kEBADF);

  // Read and write answer for the open mode.
  ASSERT_EQ(file->open(file->object, "/tmp/data", kRdOnly, false), 0);
  // The same error as for a closed file, although this one is open: it was opened read-only.
  EXPECT_EQ(file->write(file->object, "x", 1), -kEBADF);
}

TEST(LinuxFile, Unlinks) {
  KernelWorld w;
  NfsMount nfs(w);
  struct dentry* victim = w.file(w.tmp, "victim", "x");
  {
    FileObject file;
    ASSERT_EQ(file->open(file->object, "/tmp/victim", kRdOnly, false), 0);
    // Unlinking needs no write access to the file itself: a read-only open is enough.
    EXPECT_EQ(file->unlink(file->object), 0);
    EXPECT_TRUE(ukshim_vfs_is_deleted(victim));
    FileObject again;
    EXPECT_EQ(again->open(again->object, "/tmp/victim", kRdOnly, false), -kENOENT);
  }
  {
    FileObject dir;
    // The directory comes from the NFS mount because there it can be opened at all, by the second
    // route.
    ASSERT_EQ(dir->open(dir->object, "/nfs/dir", kRdOnly, false), 0);
    EXPECT_EQ(dir->unlink(dir->object), -kEISDIR);
  }
  {
    struct dentry* orphan = w.file(w.user, "orphan", "x");
    FileObject file;
    ASSERT_EQ(file->open(file->object, "/home/user/orphan", kRdOnly, false), 0);
    // Done after the open, since the lookup still needs /home/user. Without its parent's inode the
    // file cannot be unlinked and must stay undeleted.
    ukshim_vfs_drop_inode(w.user);
    EXPECT_EQ(file->unlink(file->object), -kENOENT);
    EXPECT_FALSE(ukshim_vfs_is_deleted(orphan));
  }
  ukshim_log_clear();
}

TEST(LinuxFile, CountsReferencesAndClosesAtTheLast) {
  KernelWorld w;
  BridgeFile* file = bridgeNewFile();
  ASSERT_EQ(file->open(file->object, "/etc/passwd", kRdOnly, false), 0);
  // A new object starts with one reference, so this makes two and the release below leaves one.
  file->get(file->object);
  file->release(file->object);
  EXPECT_TRUE(file->isOpen(file->object));  // still held once
  EXPECT_EQ(ukshim_open_file_count(), 1);
  // The last release closes the file without a call to close.
  file->release(file->object);
  EXPECT_EQ(ukshim_open_file_count(), 0);

  // Held and dropped from many threads at once, the count still ends where it began.
  file = bridgeNewFile();
  ASSERT_EQ(file->open(file->object, "/etc/passwd", kRdOnly, false), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([file] {
      for (int i = 0; i < 5000; ++i) {
        // Each thread takes a reference before dropping one, so with the initial reference the
        // count stays between 1 and 9 and the file must not close midway.
        file->get(file->object);
        file->release(file->object);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(file->isOpen(file->object));
  // Gives back the initial reference; file must not be used after this.
  file->release(file->object);
}

TEST(LinuxFile, ConstructorsFailCleanlyWithoutMemory) {
  KernelWorld w;
  // Opened before the failure is armed, so that the failing allocation is the constructor's.
  struct file* callers = ukshim_vfs_open(w.rootMnt, w.passwd, kRdOnly);
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeNewFile(), nullptr);
  // Armed again for the second constructor; the 0 further down switches the failure off before the
  // cleanup.
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeCloneFile(callers), nullptr);
  ukshim_fail_nth_allocation(0);
  ukshim_vfs_close(callers);
}

TEST(SystemRoot, IsTheTopOfTheInitialProcesssTree) {
  KernelWorld w;
  // Even when pid 1 runs below the top, the root is the top mount.
  ukshim_task_set_root(w.init, w.homeMnt, w.user);
  BridgeSystemRoot* root = bridgeNewSystemRoot();
  ASSERT_NE(root, nullptr);
  // The process's own root is /home/user by now, yet the object must hold the top of the tree.
  EXPECT_EQ(root->directoryEntry(root->object), w.root);
  EXPECT_EQ(root->mountPoint(root->object), w.rootMnt);
  EXPECT_EQ(root->utsNamespace(root->object), w.initUts);
  // The one reference on the mount and the one on the dentry belong to the root object; its
  // release must bring the total back to zero.
  EXPECT_EQ(ukshim_mount_count(w.rootMnt), 1);
  EXPECT_EQ(ukshim_vfs_dentry_count(w.root), 1);
  EXPECT_EQ(ukshim_task_fs_users(w.init), 1);  // pinned only while it was read
  root->release(root->object);
  EXPECT_EQ(ukshim_vfs_references(), 0);
}

TEST(SystemRoot, FailsCleanlyWithoutTheInitialProcessOrMemory) {
  {
    // Builds a world without the initial process, from which the root would be read.
    KernelWorld w(false);
    EXPECT_EQ(bridgeNewSystemRoot(), nullptr);
    EXPECT_EQ(kernelLog(), "");
  }
  KernelWorld w;
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeNewSystemRoot(), nullptr);
  ukshim_fail_nth_allocation(0);
}

}  // namespace
