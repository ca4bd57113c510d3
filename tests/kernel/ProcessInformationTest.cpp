// Who performs an operation: the personality (the credentials the task acts with) and the thread
// information (ids, controlling terminal, environment block, root directory, UTS namespace).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ukshim/process.h>
#include <ukshim/ukshim.h>

#include "kernel/support/InformationBridge.h"
#include "kernel/support/LoadedPlatform.h"

namespace {

// Joined with permission bits where a directory is created, as in `kDir | 0755` for the jail.
constexpr unsigned kDir = 0040000;

using Personality = Held<BridgePersonality>;
using ThreadInfo = Held<BridgeThreadInfo>;

// Maps null to "(none)", since building a std::string from a null pointer is undefined; a missing
// name then shows up as an ordinary mismatch.
std::string text(const char* value) { return value ? value : "(none)"; }

TEST(Personality, IsTheCredentialsTheTaskActsWith) {
  LoadedPlatform w;
  {
    Personality root(bridgeNewPersonality());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid(root->object), 0u);
    EXPECT_EQ(root->egid(root->object), 0u);
  }
  // Its own credentials stay what others see; the override is what it acts with.
  struct task_struct* server = ukshim_task_new(400, w.initNs, w.initUts, 0, 1);
  // Five different values, in the order uid, euid, fsuid, gid, egid, so that an accessor returning
  // its neighbour's field cannot pass.
  ukshim_task_override_creds(server, 1000, 1001, 1002, 100, 101);
  ukshim_set_current(server);
  Personality acting(bridgeNewPersonality());
  // Switching back before the reads shows that the values come from the object and not from
  // whichever task is current.
  ukshim_set_current(w.init);
  EXPECT_EQ(acting->uid(acting->object), 1000u);
  EXPECT_EQ(acting->euid(acting->object), 1001u);
  EXPECT_EQ(acting->fsuid(acting->object), 1002u);
  EXPECT_EQ(acting->gid(acting->object), 100u);
  EXPECT_EQ(acting->egid(acting->object), 101u);

  // A snapshot: later changes do not show, and it lives as long as someone holds it.
  ukshim_task_override_creds(server, 5, 5, 5, 5, 5);
  // The extra reference is taken and given back while the holder keeps its own, so the object must
  // survive this release.
  acting->get(acting->object);
  acting->release(acting->object);
  EXPECT_EQ(acting->fsuid(acting->object), 1002u);

  // Counted while `acting` still exists, so the comparison below covers only the failed creation.
  // Passing 1 makes the next allocation fail; passing 0 ends the injection.
  const long live = ukshim_live_allocations();
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeNewPersonality(), nullptr);
  ukshim_fail_nth_allocation(0);
  EXPECT_EQ(ukshim_live_allocations(), live);
  EXPECT_EQ(kernelLog(), "");
}

// Each object is made while its own thread is current and read after the switch back. Leader and
// worker both report process 300, while their thread ids are 300 and 301.
TEST(ThreadInfo, ThreadsOfOneProcessShareThePidAndDifferInTid) {
  LoadedPlatform w;
  struct task_struct* leader = ukshim_task_new(300, w.initNs, w.initUts, 0, 1);
  struct task_struct* worker = ukshim_thread_new(leader, 301);
  ukshim_set_current(leader);
  ThreadInfo first(bridgeNewThreadInfo());
  ukshim_set_current(worker);
  ThreadInfo second(bridgeNewThreadInfo());
  ukshim_set_current(w.init);
  EXPECT_EQ(first->processId(first->object), 300);
  EXPECT_EQ(second->processId(second->object), 300);
  EXPECT_EQ(first->threadId(first->object), 300);
  EXPECT_EQ(second->threadId(second->object), 301);
  EXPECT_EQ(second->utsNamespace(second->object), w.initUts);
}

// The expected number is major * 256 + minor, cut to 16 bits, where minor is minorStart + index.
// Minor 64 + 300 = 364 is not cut to 8 bits first: 4 * 256 + 364 = 1388, so it carries into the
// major's part. Major 300 gives 76802, which wraps to 11266.
TEST(ThreadInfo, ControllingTerminalInTheOldForm) {
  LoadedPlatform w;
  struct Row {
    const char* what;
    int major, minorStart, index;  // major -2: no signal record, -1: a record without terminal
    unsigned long tty;
  };
  const std::vector<Row> rows = {
      {"no signal record", -2, 0, 0, 0},
      {"no controlling terminal", -1, 0, 0, 0},
      {"a pseudo terminal", 136, 0, 5, 136 * 256 + 5},
      {"a console line", 4, 0, 1, 0x0401},
      {"a minor above 255", 4, 64, 300, (4 * 256 + 364) & 0xffff},
      {"a major beyond 255 wraps", 300, 0, 2, (300 * 256 + 2) & 0xffff},
  };
  int pid = 500;
  for (const Row& row : rows) {
    struct task_struct* task = ukshim_task_new(pid++, w.initNs, w.initUts, 0, 1);
    // Only -2 skips the call and leaves the task without a signal record; -1 must still go through
    // it to get a record with no terminal.
    if (row.major > -2) ukshim_task_set_tty(task, row.major, row.minorStart, row.index);
    ukshim_set_current(task);
    ThreadInfo info(bridgeNewThreadInfo());
    EXPECT_EQ(info->controllingTTY(info->object), row.tty) << row.what;
  }
  ukshim_set_current(w.init);
}

TEST(ThreadInfo, EnvironmentIsCopiedOrAbsent) {
  LoadedPlatform w;
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end: 10
  // bytes for PATH with its terminator and 11 for HOME make 21.
  const std::string env("PATH=/bin\0HOME=/root\0", 21);
  const long live = ukshim_live_allocations();

  struct task_struct* noMap = ukshim_task_new(600, w.initNs, w.initUts, 0, 1);
  struct task_struct* plain = ukshim_task_new(601, w.initNs, w.initUts, 0, 1);
  ukshim_task_set_environment(plain, env.data(), env.size(), env.size());
  struct task_struct* faulting = ukshim_task_new(602, w.initNs, w.initUts, 0, 1);
  // Only the first 10 of the 21 bytes can be read, so the copy faults after the PATH entry.
  ukshim_task_set_environment(faulting, env.data(), env.size(), 10);
  struct task_struct* empty = ukshim_task_new(603, w.initNs, w.initUts, 0, 1);
  // An environment of length zero, unlike `noMap`, for which none is ever set.
  ukshim_task_set_environment(empty, "", 0, 0);

  ukshim_set_current(noMap);
  {
    ThreadInfo info(bridgeNewThreadInfo());
    EXPECT_EQ(info->environmentSize(info->object), 0u);
    EXPECT_EQ(info->environment(info->object), nullptr);
  }
  ukshim_set_current(plain);
  {
    ThreadInfo info(bridgeNewThreadInfo());
    // Must stop the test on a mismatch, because the next line reads env.size() bytes through the
    // returned pointer.
    ASSERT_EQ(info->environmentSize(info->object), env.size());
    EXPECT_EQ(std::string(info->environment(info->object), env.size()), env);
    EXPECT_EQ(ukshim_task_mm_users(plain), 1);       // the hold on the map is given back
    EXPECT_EQ(ukshim_live_allocations(), live + 2);  // the record and the copy
  }
  ukshim_set_current(faulting);
  {
    // A fault part way: no environment, and the copy is freed at once.
    ThreadInfo info(bridgeNewThreadInfo());
    EXPECT_EQ(info->environmentSize(info->object), 0u);
    EXPECT_EQ(info->environment(info->object), nullptr);
    EXPECT_EQ(ukshim_task_mm_users(faulting), 1);
    // One allocation above the baseline is the record alone; a partial copy kept until release
    // would make it two.
    EXPECT_EQ(ukshim_live_allocations(), live + 1);
  }
  ukshim_set_current(empty);
  {
    ThreadInfo info(bridgeNewThreadInfo());
    EXPECT_EQ(info->environmentSize(info->object), 0u);
  }
  ukshim_set_current(plain);
  {
    // No memory for the copy: the object is made without one.
    ukshim_fail_nth_allocation(2);
    // Creation allocates the record first and the environment copy second, so failing the second
    // allocation hits only the copy.
    ThreadInfo info(bridgeNewThreadInfo());
    ukshim_fail_nth_allocation(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->environmentSize(info->object), 0u);
    EXPECT_EQ(info->environment(info->object), nullptr);
    EXPECT_EQ(ukshim_task_mm_users(plain), 1);
  }
  // Here the record itself cannot be allocated, so there is no object at all, unlike the case
  // above.
  ukshim_fail_nth_allocation(1);
  EXPECT_EQ(bridgeNewThreadInfo(), nullptr);
  ukshim_fail_nth_allocation(0);
  ukshim_set_current(w.init);
  // Every object above was confined to its own block, so all are released by now and the counts
  // must be back at their baselines.
  EXPECT_EQ(ukshim_live_allocations(), live);
  EXPECT_EQ(ukshim_vfs_references(), w.references);
  EXPECT_EQ(kernelLog(), "");
}

TEST(ThreadInfo, RootDirectoryIsNamedFromTheTasksNamespaceRoot) {
  LoadedPlatform w;
  struct task_struct* chrooted = ukshim_task_new(700, w.initNs, w.initUts, 0, 1);
  ukshim_task_set_root(chrooted, w.homeMnt, w.user);
  struct task_struct* containedChroot = ukshim_task_new(701, w.otherNs, w.otherUts, 0, 1);
  ukshim_task_set_root(containedChroot, w.otherMnt, w.srv);
  // Differs from the other tasks in its last argument, 0 instead of 1, which leaves it without a
  // file-system context; its root is still expected to read "/".
  struct task_struct* noContext = ukshim_task_new(702, w.initNs, w.initUts, 0, 0);
  struct task_struct* noNamespaces = ukshim_task_new(703, nullptr, nullptr, 0, 0);
  struct Row {
    const char* what;
    struct task_struct* task;
    const char* rootDir;
    struct uts_namespace* uts;
  };
  const std::vector<Row> rows = {
      {"the initial process", w.init, "/", w.initUts},
      {"chrooted below a mount", chrooted, "/home/user", w.initUts},
      {"at the top of another namespace", w.contained, "/", w.otherUts},
      {"chrooted in another namespace", containedChroot, "/srv", w.otherUts},
      {"without a file-system context", noContext, "/", w.initUts},
      {"without namespaces", noNamespaces, "/", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ukshim_set_current(row.task);
    ThreadInfo info(bridgeNewThreadInfo());
    EXPECT_EQ(info->utsNamespace(info->object), row.uts);
    const char* rootDir = info->rootDir(info->object);
    EXPECT_EQ(text(rootDir), row.rootDir);
    // Compares pointers, not text: the second call must hand back the same string rather than
    // build another.
    EXPECT_EQ(info->rootDir(info->object), rootDir);   // made once
    // Checked while `info` is still alive, so the references must have been dropped by the naming
    // and not by the object's release.
    EXPECT_EQ(ukshim_vfs_references(), w.references);  // the root is let go once named
  }
  ukshim_set_current(w.init);
  EXPECT_EQ(kernelLog(), "");
}

TEST(ThreadInfo, RootDirectoryFailures) {
  LoadedPlatform w;
  struct task_struct* chrooted = ukshim_task_new(700, w.initNs, w.initUts, 0, 1);
  struct dentry* jail = ukshim_vfs_create(w.tmp, "jail", kDir | 0755, 0);
  ukshim_task_set_root(chrooted, w.rootMnt, jail);
  ukshim_set_current(chrooted);
  {
    // The root is held until named, then given back.
    ThreadInfo info(bridgeNewThreadInfo());
    // Creating the object takes the one reference to the jail; the count falls to 0 only after a
    // successful naming.
    EXPECT_EQ(ukshim_vfs_dentry_count(jail), 1);
    // Armed after creation, so it hits the page needed for the path. The failure is not
    // remembered: the root stays held, and the next call yields "/tmp/jail".
    ukshim_fail_nth_allocation(1);
    EXPECT_EQ(info->rootDir(info->object), nullptr);
    ukshim_fail_nth_allocation(0);
    EXPECT_EQ(kernelLog(), "<4>tirn: Not getting a single free page!\n");
    EXPECT_EQ(text(info->rootDir(info->object)), "/tmp/jail");
    EXPECT_EQ(ukshim_vfs_dentry_count(jail), 0);
  }
  ukshim_log_clear();
  {
    // A root that was deleted has no name; asking again still gives none rather than "/".
    ThreadInfo info(bridgeNewThreadInfo());
    // Unlinked only after the object has taken its root, so the naming meets a directory that is
    // held but already deleted.
    ukshim_vfs_unlink(jail);
    EXPECT_EQ(info->rootDir(info->object), nullptr);
    EXPECT_EQ(info->rootDir(info->object), nullptr);
    // Two identical messages show that the second call tried the naming again instead of returning
    // a stored result.
    EXPECT_EQ(kernelLog(),
              "<2>tirn: threadInfo:rootDir: tirn__d_namespace_path returned NULL\n"
              "<2>tirn: threadInfo:rootDir: tirn__d_namespace_path returned NULL\n");
  }
  {
    // Given back unnamed, the root's references go with the object.
    ThreadInfo info(bridgeNewThreadInfo());
    // rootDir is never called in this block, so the reference is still held here and is left for
    // the object's release.
    EXPECT_EQ(ukshim_vfs_dentry_count(jail), 1);
  }
  ukshim_set_current(w.init);
  // Drops the expected failure messages, which are still in the log from the deleted-root case.
  ukshim_log_clear();
}

}  // namespace
