// The path and mount helpers: naming files against a root and from the caller's mount namespace,
// propagation counts, the walk over every mount, and the mount-tree lock pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ukshim/ukshim.h>

#include "kernel/support/KernelWorld.h"
#include "kernel/support/PlatformBridge.h"

namespace {

// Calls the path and mount helpers through the bridge on made-up mount trees and checks their
// answers together with the kernel log lines they leave. The naming tests depend on two pieces of
// shared state, the current task and the log, so their rows set the one and clear the other before
// calling. The mount tests build trees and count or walk them. The lock tests follow one sequence
// number through lock and unlock: a true answer from unlock tells the caller to repeat its pass,
// this time holding the lock.
constexpr unsigned kDir = 0040000;
constexpr int kPath = 4096;

// The log with each printed pointer replaced by "*", since addresses change from run to run.
std::string maskedLog() {
  std::string log = kernelLog();
  const std::string marker = "d_dname=";
  // Resuming one character further on finds the next marker, since the "*" put in does not contain
  // it.
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    // Replaces up to the line end but keeps the newline: "d_dname=" followed by an address becomes
    // "d_dname=*".
    log.replace(start, log.find('\n', start) - start, "*");
  }
  return log;
}

// Stops after "basename=" so that rows can append the name and a newline; the pipe row appends
// just the newline, its name being empty.
const std::string kUnreachable =
    "<6>tirn: tirn__d_path: kernel_d_path returned NULL for non-deleted file\n<6>tirn:     basename=";

TEST(PathHelpers, NamesFilesAgainstTheRootWithTheLinesOfEachFallback) {
  KernelWorld w;
  // Attached nowhere, so a file on it cannot be reached from either root.
  struct vfsmount* pipeMnt = ukshim_mount_new(ukshim_sb_new("pipefs", 0), "pipefs");
  struct dentry* pipe = ukshim_vfs_pseudo(pipeMnt);
  struct dentry* gone = w.file(w.tmp, "gone", "x");
  // Unlinked while its dentry stays at hand, for the row on deleted files.
  ukshim_vfs_unlink(gone);
  struct dentry* orphan = w.file(ukshim_mount_root(pipeMnt), "orphan", "x");
  struct dentry* nested = ukshim_vfs_create(w.srv, "nested", kDir | 0755, 0);
  // Built at run time because the inode number is not fixed. It must outlive rows, which keeps
  // only a pointer to its text.
  const std::string pipeName = "pipe:[" + std::to_string(ukshim_vfs_ino(pipe)) + "]";

  struct Row {
    const char* what;
    struct dentry* dentry;
    struct vfsmount* mnt;
    struct task_struct* caller;
    // The length the helper may use, separate from the size of out: 4 is too short for the pipe's
    // name and 8 for /etc/passwd, both giving -36.
    int buflen;
    const char* text;  // nullptr: no path
    bool nonroot;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"regular file", w.passwd, w.rootMnt, w.init, kPath, "/etc/passwd", false, ""},
      {"across a mount", w.notes, w.homeMnt, w.init, kPath, "/home/user/notes.txt", false, ""},
      {"the root", w.root, w.rootMnt, w.init, kPath, "/", false, ""},
      {"deleted: nothing, silently", gone, w.rootMnt, w.init, kPath, nullptr, false, ""},
      {"unreachable from both roots", orphan, pipeMnt, w.init, kPath, nullptr, false, kUnreachable + "orphan\n"},
      {"pipe, by its name generator", pipe, pipeMnt, w.init, kPath, pipeName.c_str(), false, ""},
      {"pipe, buffer too short", pipe, pipeMnt, w.init, 4, nullptr, false,
       "<2>tirn: tirn__d_path: d_path returned an error: -36\n"
       "<2>tirn: tirn__d_path: kernel_d_path returned an error: -36\n"
       "<3>tirn: dpath=(null) - dentry has d_op and d_dname=*\n" +
           kUnreachable + "\n"},
      {"path longer than the buffer", w.passwd, w.rootMnt, w.init, 8, nullptr, false,
       "<2>tirn: tirn__d_path: kernel__d_path returned an error: -36\n"},
      {"another namespace's file, as its task sees it", w.report, w.otherMnt, w.contained, kPath, "/srv/report.txt",
       true, ""},
      {"another namespace's directory is never flagged", nested, w.otherMnt, w.contained, kPath, "/srv/nested", false,
       ""},
      {"a root file seen from another namespace", w.passwd, w.rootMnt, w.contained, kPath, "/etc/passwd", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ukshim_log_clear();
    ukshim_set_current(row.caller);
    char out[kPath];
    bool nonroot = true;  // must be cleared
    const int found = bridgeDPath(row.dentry, row.mnt, w.root, w.rootMnt, row.buflen, out, sizeof(out), &nonroot);
    EXPECT_EQ(found != 0, row.text != nullptr);
    // Without a path, out must still be set to an empty string, not left with the previous
    // contents.
    EXPECT_EQ(std::string(out), row.text ? row.text : "");
    EXPECT_EQ(nonroot, row.nonroot);
    EXPECT_EQ(maskedLog(), row.log);
    // The flag is optional.
    EXPECT_EQ(bridgeDPath(row.dentry, row.mnt, w.root, w.rootMnt, row.buflen, out, sizeof(out), nullptr), found);
  }
  // The second call in the loop repeats the last row's lines, so the log is emptied once more.
  ukshim_log_clear();
}

TEST(PathHelpers, NamesFilesFromTheCallersNamespace) {
  KernelWorld w;
  struct dentry* nested = ukshim_vfs_create(w.srv, "nested", kDir | 0755, 0);
  struct Row {
    const char* what;
    struct task_struct* caller;  // nullptr: a task without file-system context
    struct dentry* dentry;
    struct vfsmount* mnt;
    const char* text;
    bool nonroot;
    // Whether the name was found from the caller's own namespace; the caller without context still
    // gets a path, but with false here.
    bool inProcessNamespace;
    std::string log;
  };
  // The directory /srv/nested is flagged nonroot here, whereas bridgeDPath leaves the flag false
  // for the same caller and directory.
  const std::vector<Row> rows = {
      {"root namespace file", w.init, w.passwd, w.rootMnt, "/etc/passwd", false, true, ""},
      {"file of the caller's namespace", w.contained, w.report, w.otherMnt, "/srv/report.txt", true, true, ""},
      {"directory of the caller's namespace", w.contained, nested, w.otherMnt, "/srv/nested", true, true, ""},
      {"root file seen from another namespace", w.contained, w.passwd, w.rootMnt, nullptr, true, false,
       kUnreachable + "passwd\n"},
      {"other namespace's file seen from the root", w.init, w.report, w.otherMnt, nullptr, false, false,
       kUnreachable + "report.txt\n"},
      {"caller without context", nullptr, w.notes, w.homeMnt, "/home/user/notes.txt", false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ukshim_log_clear();
    ukshim_set_current(row.caller);
    char out[kPath];
    // Both start as the opposite of what is expected, so a helper that leaves one unset fails the
    // row.
    bool nonroot = !row.nonroot, inProcess = !row.inProcessNamespace;
    const int found =
        bridgeNamespacePath(row.dentry, row.mnt, w.root, w.rootMnt, out, sizeof(out), &nonroot, &inProcess);
    EXPECT_EQ(found != 0, row.text != nullptr);
    EXPECT_EQ(std::string(out), row.text ? row.text : "");
    EXPECT_EQ(nonroot, row.nonroot);
    EXPECT_EQ(inProcess, row.inProcessNamespace);
    EXPECT_EQ(kernelLog(), row.log);
    // Both flags are optional, and leaving them out must not change whether a path is found.
    EXPECT_EQ(bridgeNamespacePath(row.dentry, row.mnt, w.root, w.rootMnt, out, sizeof(out), nullptr, nullptr), found);
  }
  ukshim_log_clear();
}

TEST(PathHelpers, MountFacts) {
  KernelWorld w;
  EXPECT_EQ(bridgeGetParent(w.homeMnt), w.rootMnt);
  // The top mount is its own parent, which is how a walk upwards knows where to end.
  EXPECT_EQ(bridgeGetParent(w.rootMnt), w.rootMnt);
  EXPECT_EQ(bridgeGetNamespaceRoot(w.homeMnt), w.rootMnt);
  EXPECT_EQ(bridgeGetNamespaceRoot(w.otherMnt), w.otherMnt);
  // A mount that was never attached belongs to no namespace, so there is no root to answer.
  EXPECT_EQ(bridgeGetNamespaceRoot(ukshim_mount_new(w.homeSb, "detached")), nullptr);
  EXPECT_STREQ(bridgeGetDeviceName(w.homeMnt), "/dev/sdb1");
  EXPECT_EQ(bridgeGetVfsMountPoint(w.homeMnt), w.home);

  struct dentry *root = nullptr, *pwd = nullptr;
  int held = 0;
  // The contained task's root is its own namespace's mount, not the world's.
  bridgeRootAndPwd(w.contained, &root, &pwd, &held);
  EXPECT_EQ(root, ukshim_mount_root(w.otherMnt));
  EXPECT_EQ(pwd, root);
  EXPECT_EQ(held, 2);  // one reference for the root, one for the working directory
}

// Builds a parent mount P on /tmp with a directory D, the mount under test on P at D, and what a
// row asks for around it; answers the count.
struct Propagation {
  int peersWithMounts = 0;
  // Applies to the first peer only, so with two peers one copy still counts.
  bool peerMountHasChild = false;
  bool slaveWithMount = false;
};

int countFor(const Propagation& shape) {
  KernelWorld w;
  struct super_block* sb = ukshim_sb_new("ext4", 0);
  struct vfsmount* parent = ukshim_mount_new(sb, "/dev/sdd1");
  ukshim_mount_attach(parent, w.rootMnt, w.tmp);
  struct dentry* data = ukshim_vfs_create(ukshim_mount_root(parent), "data", kDir | 0755, 0);
  struct vfsmount* mounted = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs");
  ukshim_mount_attach(mounted, parent, data);

  // Mounts a new tmpfs at the same directory on another member. Binds share the parent's dentries,
  // so data serves as the mount point in each.
  auto carrier = [&](struct vfsmount* member) {
    struct vfsmount* copy = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs");
    ukshim_mount_attach(copy, member, data);
    return copy;
  };
  for (int i = 0; i < shape.peersWithMounts; ++i) {
    struct vfsmount* peer = ukshim_mount_bind(parent);
    ukshim_mount_attach(peer, w.rootMnt,
                        ukshim_vfs_create(w.root, ("peer" + std::to_string(i)).c_str(), kDir | 0755, 0));
    ukshim_mount_make_peers(parent, peer);
    struct vfsmount* copy = carrier(peer);
    // Gives the first copy a child mount, which takes it out of the count: 1 + 2 - 1 = 2 for two
    // peers.
    if (shape.peerMountHasChild && i == 0)
      ukshim_mount_attach(ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs"), copy, ukshim_mount_root(copy));
  }
  if (shape.slaveWithMount) {
    struct vfsmount* slave = ukshim_mount_bind(parent);
    ukshim_mount_attach(slave, w.rootMnt, ukshim_vfs_create(w.root, "slave", kDir | 0755, 0));
    ukshim_mount_make_slave(slave, parent);
    carrier(slave);
  }
  // The mount itself counts as one, so a private parent gives 1, and two peers and a slave give 1
  // + 2 + 1 = 4.
  return bridgeCountPropagationPoints(mounted);
}

TEST(PathHelpers, CountsPropagationPoints) {
  struct Row {
    const char* what;
    Propagation shape;
    int count;
  };
  const std::vector<Row> rows = {
      {"private parent", {}, 1},
      {"two peers, each with a childless mount there", {2, false, false}, 3},
      {"a peer's mount with a child of its own is not counted", {2, true, false}, 2},
      {"a slave's mount counts too", {2, false, true}, 4},
  };
  for (const Row& row : rows) EXPECT_EQ(countFor(row.shape), row.count) << row.what;
}

TEST(PathHelpers, IteratesMountsDepthFirstAndStopsAtTheFirstAnswer) {
  KernelWorld w;
  // / -> /home (from the world), /tmp -> /tmp/inner, /etc
  struct vfsmount* tmpMnt = ukshim_mount_new(ukshim_sb_new("tmpfs", 1), "tmpfs");
  ukshim_mount_attach(tmpMnt, w.rootMnt, w.tmp);
  struct dentry* inner = ukshim_vfs_create(ukshim_mount_root(tmpMnt), "inner", kDir | 0755, 0);
  struct vfsmount* innerMnt = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs");
  ukshim_mount_attach(innerMnt, tmpMnt, inner);
  struct vfsmount* etcMnt = ukshim_mount_new(ukshim_sb_new("tmpfs", 0), "tmpfs");
  ukshim_mount_attach(etcMnt, w.rootMnt, w.etc);

  struct vfsmount* visited[8] = {};
  int count = 0;
  // The first number is the visit at which the callback stops the walk, 0 for not at all; the
  // second is the answer it then gives.
  EXPECT_EQ(bridgeIterateFilesystems(w.rootMnt, 0, 0, visited, 8, &count), 0);
  // innerMnt comes right after tmpMnt and before etcMnt: a mount's children are visited before its
  // next sibling.
  const std::vector<struct vfsmount*> order = {w.rootMnt, w.homeMnt, tmpMnt, innerMnt, etcMnt};
  EXPECT_EQ(std::vector<struct vfsmount*>(visited, visited + count), order);

  // Stops at the third mount and hands back the callback's 7; the negative answer below passes
  // through in the same way.
  EXPECT_EQ(bridgeIterateFilesystems(w.rootMnt, 3, 7, visited, 8, &count), 7);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(bridgeIterateFilesystems(w.rootMnt, 5, -2, visited, 8, &count), -2);
  EXPECT_EQ(count, 5);

  ukshim_log_clear();
  // A null root is answered with 1 and a log line, before anything is visited.
  EXPECT_EQ(bridgeIterateFilesystems(nullptr, 0, 0, visited, 8, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(kernelLog(), "<3>tirn: iterateFilesystems: root == NULL\n");
  ukshim_log_clear();
}

// Runs `body` on a thread and reports whether it finished within `wait`.
bool finishesWithin(std::thread& thread, std::atomic<bool>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)thread;
  // This only watches the flag. On false the thread is still running, and the caller has to join
  // it.
  return done;
}

TEST(MountTreeLock, AWriterDuringAnOptimisticPassMakesTheCallerRepeatLocked) {
  // 0 asks for an optimistic pass; the lock call replaces it with the current, even sequence.
  unsigned seq = 0;
  bridgeMountTreeLock(&seq);
  EXPECT_EQ(seq, ukshim_mount_sequence());
  EXPECT_EQ(seq % 2, 0u);
  const unsigned before = seq;

  // Beginning and ending a write add one each, so the sequence moves on by two and no longer
  // matches the one in seq.
  std::thread writer([] {
    ukshim_mount_write_begin();
    ukshim_mount_write_end();
  });
  writer.join();
  EXPECT_TRUE(bridgeMountTreeUnlock(&seq));
  // The odd value tells the next lock call to hold the lock for real.
  EXPECT_EQ(seq, 1u);

  // The repeat holds the lock: a writer waits until it is released.
  bridgeMountTreeLock(&seq);
  std::atomic<bool> written{false};
  std::thread blocked([&] {
    ukshim_mount_write_begin();
    ukshim_mount_write_end();
    written = true;
  });
  EXPECT_FALSE(finishesWithin(blocked, written, std::chrono::milliseconds(50)));
  // A locked pass cannot have been disturbed, so no repeat is needed; this call also lets the
  // blocked writer go on.
  EXPECT_FALSE(bridgeMountTreeUnlock(&seq));
  blocked.join();
  EXPECT_TRUE(written);
  // Two writers, two steps each.
  EXPECT_EQ(ukshim_mount_sequence(), before + 4);

  // A quiet optimistic pass needs no repeat.
  seq = 0;
  bridgeMountTreeLock(&seq);
  EXPECT_FALSE(bridgeMountTreeUnlock(&seq));
  EXPECT_EQ(seq, before + 4);
}

TEST(MountTreeLock, AnOptimisticPassWaitsOutAWriterInProgress) {
  // writing reports that the write has begun; release lets the test decide when it ends.
  std::atomic<bool> writing{false}, release{false};
  std::thread writer([&] {
    ukshim_mount_write_begin();
    writing = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ukshim_mount_write_end();
  });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const unsigned during = ukshim_mount_sequence();
  // An odd sequence marks a write in progress.
  EXPECT_EQ(during % 2, 1u);

  unsigned seq = 0;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    bridgeMountTreeLock(&seq);
    started = true;
  });
  // The reader must not start on an odd sequence, so it is still waiting after 50 ms.
  EXPECT_FALSE(finishesWithin(reader, started, std::chrono::milliseconds(50)));
  release = true;
  writer.join();
  reader.join();
  // The end of the write adds one, making the sequence even, and that is the value the reader
  // starts from.
  EXPECT_EQ(seq, during + 1);
  EXPECT_FALSE(bridgeMountTreeUnlock(&seq));
}

}  // namespace
