/*
 * Kills real child processes through their records and checks that only the intended ones die. A
 * test reads records of running processes, passes one with a mode and a process list to kill, and
 * compares the pid, mode and status triples gathered by the fixture's callback before looking at
 * who survived. In the expected reports, 2 stands for a signal sent, 3 for a refused target, 4 for
 * a process left unsignalled and -1 for a missing list. The fixture must build its monitor first,
 * since that fills the protected paths which refusals depend on.
 */
#include "monitors/ProcessKill.h"

#include "monitors/ProcessesMonitor.h"

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include "common/ProcessTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// Ended or a zombie: either way the signal arrived.
bool isGone(pid_t pid) { return endsSoon(pid, 2s); }

// Waits first, so that a signal sent just before has time to act; an immediate look could still
// see a process that is about to end.
bool isAlive(pid_t pid) {
  std::this_thread::sleep_for(50ms);
  return processRunning(pid);
}

// The tree's records in the order P, A, B, A1.
std::vector<ProcessRecord> recordsOf(const ProcessTree& tree) {
  std::vector<ProcessRecord> list;
  // Tests index the result by position: 0 is P, 1 is A, 2 is B and 3 is A1. A and B are children
  // of P, and A1 is a child of A.
  for (const pid_t pid : {tree.p(), tree.a(), tree.b(), tree.a1()}) {
    ProcessRecord record;
    readProcessRecord(pid, record, false);
    list.push_back(record);
  }
  return list;
}

using Report = std::tuple<int32_t, KillMode, int32_t>;

class ProcessKillTest : public ::testing::Test {
 protected:
  // The monitor fills the protected paths, as the daemon's does before any kill.
  void SetUp() override { monitor = std::make_unique<ProcessesMonitor>(world.options()); }

  KillReport recorder() {
    // The two context values must arrive unchanged; they differ, so swapping them would show.
    return [this](const ProcessRecord& record, KillMode mode, int32_t status, int64_t c1, int64_t c2) {
      reports.emplace_back(record.pid, mode, status);
      EXPECT_EQ(c1, 11);
      EXPECT_EQ(c2, 22);
    };
  }

  // Reports pile up over calls, so a test that kills more than once clears them in between.
  bool killWith(const ProcessRecord& record, KillMode mode, const std::vector<ProcessRecord>* list) {
    return record.kill(mode, list, recorder(), 11, 22);
  }

  MonitorWorld world;
  // Declared after the world and therefore destroyed before it, as it was built from the world's
  // options.
  std::unique_ptr<ProcessesMonitor> monitor;
  std::vector<Report> reports;
};

// The comparison is on the plain text: no prefix match, no case folding, no joining of double
// slashes, and an empty path is not protected.
TEST_F(ProcessKillTest, ProtectedPathsAreExact) {
  EXPECT_TRUE(isProtectedSystemProcess("/usr/sbin/rsyslogd"));
  EXPECT_FALSE(isProtectedSystemProcess("/usr/sbin/rsyslogd2"));
  EXPECT_FALSE(isProtectedSystemProcess("/USR/SBIN/RSYSLOGD"));
  EXPECT_FALSE(isProtectedSystemProcess("/usr/sbin//rsyslogd"));
  EXPECT_FALSE(isProtectedSystemProcess(""));
}

TEST_F(ProcessKillTest, ModeThreeSignalsDescendantsDeepestFirstAndReportsInOrder) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  const std::vector<ProcessRecord> list = recordsOf(tree);
  EXPECT_FALSE(killWith(list[0], 3, &list));
  // Each descendant gives two reports: 4 when the walk at that process ends without signalling it,
  // then 2 when its parent's walk signals it. P, where the walk starts, gets only the 4, so the
  // call returns false and P lives on.
  const std::vector<Report> expected = {{tree.a1(), 3, 4}, {tree.a1(), 3, 2}, {tree.a(), 3, 4}, {tree.a(), 3, 2},
                                        {tree.b(), 3, 4},  {tree.b(), 3, 2},  {tree.p(), 3, 4}};
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(isGone(tree.a1()));
  EXPECT_TRUE(isGone(tree.a()));
  EXPECT_TRUE(isGone(tree.b()));
  EXPECT_TRUE(isAlive(tree.p()));
}

TEST_F(ProcessKillTest, ModesOnOneProcess) {
  struct Case {
    const char* name;
    KillMode mode;
    bool withList;
    bool result;
    int32_t status;
    bool dies;
  };
  // A null list differs from a list without children: modes 3 and 4 then report -1 and return
  // false, though mode 4 has already killed the process itself.
  const Case cases[] = {
      {"mode 0 kills the process", 0, false, true, 2, true},
      {"mode 4 without children", 4, true, true, 2, true},
      {"mode 4 without a list still kills first", 4, false, false, -1, true},
      {"mode 3 without a list", 3, false, false, -1, false},
      {"mode 7 signals nothing", 7, true, false, 4, false},
      {"mode -1 signals nothing", -1, true, false, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new child for each case, since half of them kill it.
    SleepingChild child;
    ASSERT_TRUE(child.waitExec());
    ProcessRecord record;
    ASSERT_TRUE(readProcessRecord(child.pid(), record, false));
    // The list holds the process itself and none of its children, so the modes that walk find
    // nothing below it.
    const std::vector<ProcessRecord> list = {record};
    reports.clear();
    EXPECT_EQ(killWith(record, c.mode, c.withList ? &list : nullptr), c.result);
    EXPECT_EQ(reports, (std::vector<Report>{{child.pid(), c.mode, c.status}}));
    EXPECT_EQ(c.dies ? isGone(child.pid()) : isAlive(child.pid()), true);
  }
}

TEST_F(ProcessKillTest, ParentModesKillTheParentOnlyWhenItIsAllowed) {
  {
    ProcessTree tree;
    ASSERT_TRUE(tree.ready());
    const std::vector<ProcessRecord> list = recordsOf(tree);
    EXPECT_TRUE(killWith(list[1], 1, &list)) << "A's parent P";
    EXPECT_TRUE(isGone(tree.p()));
    // Mode 1 signals the parent alone; the process it was called on survives.
    EXPECT_TRUE(isAlive(tree.a()));
  }
  {
    ProcessTree tree;
    ASSERT_TRUE(tree.ready());
    const std::vector<ProcessRecord> list = recordsOf(tree);
    EXPECT_TRUE(killWith(list[1], 2, &list));
    EXPECT_TRUE(isGone(tree.a()));
    EXPECT_TRUE(isGone(tree.p()));
  }
  // P's parent is this test: refused, whatever the mode.
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  std::vector<ProcessRecord> list = recordsOf(tree);
  reports.clear();
  EXPECT_FALSE(killWith(list[0], 1, &list));
  // The report carries the pid of the process the call was made on, not that of the refused
  // parent.
  EXPECT_EQ(reports, (std::vector<Report>{{tree.p(), 1, 3}}));
  // A record read while its process ended has parent 0: kill(0) would hit our own group.
  ProcessRecord orphan = list[2];
  orphan.ppid = 0;
  reports.clear();
  EXPECT_FALSE(killWith(orphan, 1, &list));
  EXPECT_EQ(reports, (std::vector<Report>{{tree.b(), 1, 3}}));
  // Mode 2 signals the process, then refuses its parent.
  reports.clear();
  EXPECT_FALSE(killWith(list[0], 2, &list));
  EXPECT_TRUE(isGone(tree.p()));
}

TEST_F(ProcessKillTest, RefusedTargets) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  std::vector<ProcessRecord> list = recordsOf(tree);
  struct Case {
    const char* name;
    int32_t pid;
    const char* exe;
  };
  // To the kill system call, a pid of 0 means the caller's own process group and -5 means group 5,
  // so signalling such values could hit many processes at once.
  const Case cases[] = {
      {"pid 0", 0, nullptr},
      {"pid 1", 1, nullptr},
      {"pid 2", 2, nullptr},
      {"a negative pid", -5, nullptr},
      {"this process", getpid(), nullptr},
      {"this process group", getpgrp(), nullptr},
      {"a protected executable", tree.b(), "/usr/sbin/rsyslogd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These are the modes that signal the process itself.
    for (const KillMode mode : {0, 2, 4}) {
      ProcessRecord record;
      record.pid = c.pid;
      // P is named as parent so that mode 2 would reach it if a refused process did not also stop
      // the step to its parent; P must be alive at the end.
      record.ppid = tree.p();
      // The pid is B's but the path is not what B runs. Status 3 instead of 4 shows that
      // protection is decided before the record is compared with the running process.
      if (c.exe != nullptr) record.exePath = c.exe;
      reports.clear();
      EXPECT_FALSE(killWith(record, mode, &list));
      EXPECT_EQ(reports, (std::vector<Report>{{c.pid, mode, 3}}));
    }
  }
  EXPECT_TRUE(isAlive(tree.b()));
  EXPECT_TRUE(isAlive(tree.p()));

  // A process of this test's own group that is not this test: refused too.
  const pid_t sibling = fork();
  // A forked child stays in its parent's process group. It loops because pause returns after a
  // handled signal, and the child must not run on into the test's code.
  if (sibling == 0) {
    for (;;) pause();
  }
  ProcessRecord record;
  readProcessRecord(sibling, record, false);
  reports.clear();
  EXPECT_FALSE(killWith(record, 0, nullptr));
  EXPECT_EQ(reports, (std::vector<Report>{{sibling, 0, 3}}));
  EXPECT_TRUE(isAlive(sibling));
  // The refusal left it running, so the test has to end it.
  endChild(sibling);
}

TEST_F(ProcessKillTest, RefusedDescendantIsReportedAndLeftAlone) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  std::vector<ProcessRecord> list = recordsOf(tree);
  list[2].exePath = "/usr/sbin/rsyslogd";  // B
  // True although B was refused: the result speaks for P, the process the call was made on.
  EXPECT_TRUE(killWith(list[0], 4, &list));
  // The mode shows which walk reported. Below P the walk runs in mode 3, so A1 is signalled under
  // 3, while A, a direct child of P, is signalled under the caller's 4. B is refused and gets a
  // single report.
  const std::vector<Report> expected = {{tree.a1(), 3, 4}, {tree.a1(), 3, 2}, {tree.a(), 3, 4},
                                        {tree.a(), 4, 2},  {tree.b(), 3, 3},  {tree.p(), 4, 2}};
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(isAlive(tree.b()));
  EXPECT_TRUE(isGone(tree.p()));
}

TEST_F(ProcessKillTest, StaleRecordsLeaveTheRunningProcessAlone) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  std::vector<ProcessRecord> list = recordsOf(tree);
  ProcessRecord laterStart = list[2];
  laterStart.startTime += 1;
  ProcessRecord otherExe = list[2];
  otherExe.exePath = "/usr/bin/other";
  // Each copy differs from the running B in one fact, and either difference is enough to withhold
  // the signal.
  for (const ProcessRecord& record : {laterStart, otherExe}) {
    reports.clear();
    EXPECT_FALSE(killWith(record, 0, &list));
    EXPECT_EQ(reports, (std::vector<Report>{{tree.b(), 0, 4}}));
  }
  EXPECT_TRUE(isAlive(tree.b()));

  // A parent that started after its child is not its parent any more.
  ProcessRecord child = list[1];
  // Moving A's start back makes P, whose start is unchanged, look younger than its child.
  child.startTime -= 100000;
  reports.clear();
  EXPECT_FALSE(killWith(child, 1, &list));
  EXPECT_EQ(reports, (std::vector<Report>{{tree.a(), 1, 4}}));
  EXPECT_TRUE(isAlive(tree.p()));

  // A stale descendant is reported 4 and not signalled.
  list[3].startTime += 1;  // A1
  reports.clear();
  killWith(list[0], 3, &list);
  // Report 0 is the end of the walk at A1; report 1 is the attempt to signal it, which was 2 for a
  // fresh record.
  EXPECT_EQ(reports[1], Report(tree.a1(), 3, 4));
  EXPECT_TRUE(isAlive(tree.a1()));
  // A stale A1 does not stop the walk: its parent is still signalled.
  EXPECT_TRUE(isGone(tree.a()));
}

TEST_F(ProcessKillTest, ParentCyclesEndTheWalk) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  std::vector<ProcessRecord> list = recordsOf(tree);
  list[0].ppid = tree.a1();  // P listed as A1's child
  list.push_back(list[1]);   // A listed twice
  EXPECT_FALSE(killWith(list[0], 3, &list));
  // P, A and A1 now form a ring and A is listed twice, yet the count is that of the plain tree:
  // two each for A1, A and B, one for P.
  EXPECT_EQ(reports.size(), 7u);
  EXPECT_TRUE(isAlive(tree.p()));
}

TEST_F(ProcessKillTest, ProcessesHoldingAFile) {
  ScratchDirectory scratch;
  const std::string held = scratch.path() + "/held.log";
  const std::string nobody = scratch.path() + "/nobody.log";
  std::ofstream(held) << "line\n";
  std::ofstream(nobody) << "line\n";
  // Closed on exec, so that tail does not inherit this descriptor and holds the file only through
  // its own opening.
  const int ours = open(held.c_str(), O_RDONLY | O_CLOEXEC);  // this test holds it too
  // Needs a group of its own, because members of this test's group are refused.
  const pid_t tail = spawnInOwnGroup({"/usr/bin/tail", "-f", held});
  bool opened = false;
  // Tail opens the file some time after it starts, so its descriptors are polled for up to 300 ×
  // 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && !opened; ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(tail) + "/fd")) {
      std::error_code error;
      // A descriptor can vanish between listing and reading; with the error code, that gives an
      // empty path instead of an exception.
      if (std::filesystem::read_symlink(entry.path(), error) == held) opened = true;
    }
  }
  ASSERT_TRUE(opened);
  EXPECT_FALSE(killProcessesUsingFile(nobody));
  EXPECT_TRUE(isAlive(tail));
  EXPECT_TRUE(killProcessesUsingFile(held));
  EXPECT_TRUE(isGone(tail));
  EXPECT_FALSE(killProcessesUsingFile(held)) << "only this test holds it now, and it is refused";
  close(ours);
  // Collects the killed child, which remains a zombie until its parent waits for it.
  waitpid(tail, nullptr, 0);
}

TEST_F(ProcessKillTest, FirstProcessOfAnExecutable) {
  ScratchDirectory data;
  dataDirectory = fromUtf8(data.path() + "/");
  ScratchDirectory scratch;
  // A private copy, so that the only processes running this executable are the two started here.
  const std::string copy = scratch.path() + "/sleepcopy";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const pid_t first = spawnInOwnGroup({copy, "600"});
  std::this_thread::sleep_for(20ms);
  const pid_t second = spawnInOwnGroup({copy, "600"});
  // Until its exec is done, a child's link still names another program, and a search by executable
  // would miss it.
  for (int i = 0; i < 300; ++i) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe", error) == copy &&
        std::filesystem::read_symlink("/proc/" + std::to_string(first) + "/exe", error) == copy)
      break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(killProcessesByExecutable("/usr/sbin/rsyslogd"));
  EXPECT_FALSE(killProcessesByExecutable(scratch.path() + "/absent"));
  EXPECT_TRUE(killProcessesByExecutable(copy));
  // The lower pid decides which one is killed, not the order of starting: pids wrap around, so the
  // second process may have the lower one.
  const pid_t lower = std::min(first, second);
  const pid_t higher = std::max(first, second);
  EXPECT_TRUE(isGone(lower));
  EXPECT_TRUE(isAlive(higher));
  // Either child may be the survivor, so both are ended.
  endChild(first);
  endChild(second);
}

}  // namespace
