/*
 * Tests the monitor that keeps a list of processes and reports changes as events. Construction
 * takes the first listing and sends a "Seen" event for each process in it; later scans, or a
 * lookup of a process not yet listed, send "Create", and a scan that no longer finds a process
 * sends "Terminate". MonitorWorld supplies the options, holds the GUID table and collects the
 * events that the tests read back. Since the constructor already reads /proc, a fixture directory
 * has to be in place, and a child meant to be "Seen" running, before the monitor is built.
 */
#include "monitors/ProcessesMonitor.h"

#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the order in which the events were sent, so a test can take index 0 for the start of a
// process and index 1 for its end. A pid without events gives an empty vector.
std::vector<json> eventsOf(const std::vector<json>& events, int64_t pid) {
  std::vector<json> out;
  for (const json& event : events)
    if (eventPid(event) == pid) out.push_back(event);
  return out;
}

// Googletest builds a new fixture for each test, so each starts with a world of its own and no
// events from another test.
class ProcessesMonitorTest : public ::testing::Test {
 protected:
  // A monitor whose scans are never held back, driven by hand.
  std::unique_ptr<ProcessesMonitor> handDriven() {
    // An interval of 0 lets a scan called right after construction or after another scan do its
    // work instead of being skipped as too early.
    ProcessesMonitorOptions options = world.options();
    options.interval = 0ms;
    return std::make_unique<ProcessesMonitor>(options);
  }

  // As a member it outlives the monitors local to a test body, whose options point to its cloud
  // client.
  MonitorWorld world;
};

TEST_F(ProcessesMonitorTest, FirstConstructionAnnouncesEveryProcessAsSeenInPidOrder) {
  TempDir root;
  // The directories are written in the order 500, 2, 1, so the ascending pids expected below do
  // not come from the order of creation. "self" is no number and must not be counted.
  root.write("proc/500/status", "Name:\tworker\nPPid:\t1\nUid:\t0\t0\t0\t0\n");
  root.write("proc/2/status", "Name:\tkthreadd\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
  root.write("proc/1/status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
  root.write("proc/self", "not a directory");
  root.write("proc/uptime", "100.5 10.0\n");
  {
    SystemFixtureScope scope(root.path());
    ProcessesMonitor monitor(world.options());
    std::vector<ProcessRecord> list;
    ASSERT_TRUE(monitor.getProcessList(&list, false));
    EXPECT_EQ(list.size(), 3u);
  }
  // The monitor is already destroyed here, and still there are just three events: its end does not
  // report the listed processes as terminated.
  const std::vector<json> events = world.events();
  ASSERT_EQ(events.size(), 3u);
  const int64_t order[] = {1, 2, 500};
  const int64_t parents[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["Trigger"], "Seen");
    EXPECT_EQ(events[i]["Type"], "Process");
    EXPECT_EQ(events[i]["Engine"], "ProcessMonitor");
    EXPECT_EQ(events[i]["Category"], "Event");
    EXPECT_EQ(eventPid(events[i]), order[i]);
    // "From" is the process itself and "To" its parent. A process whose parent is pid 0 still gets
    // a "To", with PID 0, but no "Parent" under "From".
    EXPECT_EQ(events[i]["To"]["Process"]["PID"], parents[i]);
    EXPECT_FALSE(events[i]["From"]["Process"]["GUID"].get<std::string>().empty());
  }
  EXPECT_EQ(events[0]["From"]["Process"]["Name"], "init");
  EXPECT_EQ(events[2]["From"]["Process"]["Parent"]["PID"], 1);
  EXPECT_FALSE(events[0]["From"]["Process"].contains("Parent")) << "no parent found: not named";
  EXPECT_EQ(events[2]["To"]["Process"]["Name"], "init");
  EXPECT_EQ(events[2]["From"]["Process"]["UserName"], "root");
}

// Every process gets a GUID entry (its command line included) in the table and its file: a user
// starting processes as fast as they can does not wait for the next pruning by time to have the
// entries of those gone forgotten.
TEST_F(ProcessesMonitorTest, GuidsOfEndedProcessesAreForgottenOnceTheyOutnumberTheListByFar) {
  TempDir root;
  root.write("proc/1/status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
  root.write("proc/uptime", "100.5 10.0\n");
  SystemFixtureScope scope(root.path());
  ProcessesMonitor monitor(world.options());
  EXPECT_TRUE(monitor.pruneProcessGuidsWhenDue()) << "the first pruning is due at once";
  // Taken right after a pruning, this is the number of entries that belong to listed processes, to
  // which the table must return.
  const size_t listed = world.guids->size();
  // Adds GUID entries for pids the monitor has never listed, which is how ended processes look to
  // the pruning. The long command line gives each entry about 4 KB, so that the size of the file
  // shows whether old entries were dropped.
  auto ended = [this](int from, int count) {
    for (int pid = from; pid < from + count; ++pid) {
      ProcessRecord record;
      record.pid = pid;
      record.exePath = "/bin/sh";
      record.commandLine = "sh -c " + std::string(4000, 'x');
      std::string guid;
      world.guids->getProcessGuid(record, &guid);
    }
  };
  ended(1000, 100);
  EXPECT_FALSE(monitor.pruneProcessGuidsWhenDue()) << "a few more than listed wait for the time";
  // These pids start at 2000 and do not overlap the 100 from before, so the table now holds 100
  // more than kGuidsPastListed beyond the list. That makes a pruning due although the time has not
  // come.
  ended(2000, static_cast<int>(ProcessesMonitor::kGuidsPastListed));
  EXPECT_TRUE(monitor.pruneProcessGuidsWhenDue());
  EXPECT_EQ(world.guids->size(), listed);
  // The first 100 entries alone would take about 400 KB, so a file below 64 KiB must have been
  // written anew and not merely appended to.
  EXPECT_LT(std::filesystem::file_size(world.dir.file("processGuids")), size_t(64) << 10);
}

TEST_F(ProcessesMonitorTest, FirstConstructionOnThisMachine) {
  SleepingChild child;
  ASSERT_TRUE(child.waitExec());
  ProcessesMonitor monitor(world.options());
  std::vector<ProcessRecord> list;
  // With false no refresh is made, so this is the same listing the events were sent from and the
  // two can be compared index by index.
  ASSERT_TRUE(monitor.getProcessList(&list, false));
  const std::vector<json> events = world.events();
  ASSERT_EQ(events.size(), list.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["Trigger"], "Seen");
    EXPECT_EQ(eventPid(events[i]), list[i].pid);
    if (i > 0) {
      // Strictly ascending pids also rule out a process listed twice.
      EXPECT_LT(list[i - 1].pid, list[i].pid);
    }
  }
  const std::vector<json> mine = eventsOf(events, child.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["To"]["Process"]["PID"], getpid());
  EXPECT_EQ(mine[0]["From"]["Process"]["CommandLine"], "sleep 600");
}

TEST_F(ProcessesMonitorTest, ChildrenThatStartAndEnd) {
  auto monitor = handDriven();
  const size_t initial = world.eventCount();

  SleepingChild child;
  // A scan before exec would record the child with the command line of the test program.
  ASSERT_TRUE(child.waitExec());
  ASSERT_TRUE(monitor->scan(false));
  std::vector<json> mine = eventsOf(world.events(), child.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["Trigger"], "Create");
  EXPECT_EQ(mine[0]["To"]["Process"]["PID"], getpid());
  const std::string guid = mine[0]["From"]["Process"]["GUID"];
  // The parent named inside the process and the target of the event must be the same entry, not
  // two GUIDs for one parent.
  EXPECT_EQ(mine[0]["From"]["Process"]["Parent"]["GUID"], mine[0]["To"]["Process"]["GUID"]);

  const pid_t ended = child.pid();
  child.end();
  ASSERT_TRUE(monitor->scan(false));
  mine = eventsOf(world.events(), ended);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1]["Trigger"], "Terminate");
  EXPECT_EQ(mine[1]["To"]["Process"]["PID"], getpid());
  EXPECT_EQ(mine[1]["From"]["Process"]["GUID"], guid) << "one process, one GUID";

  // Declared outside the block because the pid is needed after the child has ended. No scan runs
  // during the block, so the monitor has no chance to see this process.
  pid_t brief;
  {
    SleepingChild shortLived;
    brief = shortLived.pid();
    ASSERT_TRUE(shortLived.waitExec());
  }
  ASSERT_TRUE(monitor->scan(false));
  EXPECT_TRUE(eventsOf(world.events(), brief).empty()) << "born and dead between scans";
  EXPECT_GT(world.eventCount(), initial);
}

TEST_F(ProcessesMonitorTest, GetProcess) {
  ProcessesMonitorOptions options = world.options();
  // With an hour between scans nothing but getProcess itself can change the list after
  // construction.
  options.interval = 1h;
  ProcessesMonitor monitor(options);

  ProcessRecord self;
  ASSERT_TRUE(monitor.getProcess(getpid(), &self));
  EXPECT_EQ(self.ppid, getppid());
  EXPECT_FALSE(monitor.getProcess(-1, &self));
  EXPECT_FALSE(monitor.getProcess(getpid(), nullptr));

  pid_t gone;
  {
    // Starting and ending a real child yields a pid that was valid a moment ago and is no longer
    // in use.
    SleepingChild child;
    gone = child.pid();
  }
  ProcessRecord untouched;
  untouched.commandLine = "kept";
  EXPECT_FALSE(monitor.getProcess(gone, &untouched)) << "a process that does not exist";
  EXPECT_EQ(untouched.commandLine, "kept");
  EXPECT_FALSE(monitor.getProcess(-5, &untouched));

  // This child started after the only scan, so it is missing from the list at first. Looking it up
  // reads it directly, adds it to the list and sends one "Create"; the second lookup finds it
  // listed and sends nothing.
  SleepingChild child;
  ASSERT_TRUE(child.waitExec());
  std::vector<ProcessRecord> list;
  ASSERT_TRUE(monitor.getProcessList(&list, true));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](auto& r) { return r.pid == child.pid(); }), 0)
      << "a refresh within the interval does not scan";

  ProcessRecord record;
  ASSERT_TRUE(monitor.getProcess(child.pid(), &record));
  EXPECT_EQ(record.exePath.find("sleep") != std::string::npos, true);
  std::vector<json> mine = eventsOf(world.events(), child.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["Trigger"], "Create");
  ASSERT_TRUE(monitor.getProcessList(&list, false));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](auto& r) { return r.pid == child.pid(); }), 1);
  ASSERT_TRUE(monitor.getProcess(child.pid(), &record));
  EXPECT_EQ(eventsOf(world.events(), child.pid()).size(), 1u) << "announced once";
  EXPECT_FALSE(monitor.getProcessList(nullptr, true));
}

TEST_F(ProcessesMonitorTest, SocketInodeLookups) {
  // Opened before the monitor is built, so that the first listing already holds at least one
  // socket inode for this process.
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ProcessesMonitor monitor(world.options());
  ProcessRecord self;
  ASSERT_TRUE(monitor.getProcess(getpid(), &self));
  ASSERT_FALSE(self.socketInodes.empty());
  int32_t pid = 0;
  EXPECT_TRUE(monitor.findPidBySocketInode(self.socketInodes.front(), &pid, false));
  EXPECT_EQ(pid, getpid());
  // No socket has the largest uint64_t as its inode. A failed search sets the pid to -1, so the
  // result of the search before does not linger.
  EXPECT_FALSE(monitor.findPidBySocketInode(~0ull, &pid, false));
  EXPECT_EQ(pid, -1);
  EXPECT_FALSE(monitor.findProcessBySocketInode(1, nullptr, false));
  close(udp);
}

TEST_F(ProcessesMonitorTest, GuidsSurviveARestartInTheSameBoot) {
  std::string before;
  {
    // The first monitor lives only in this block, so it is gone before the GUID table is
    // restarted.
    ProcessesMonitor first(world.options());
    const std::vector<json> mine = eventsOf(world.events(), getpid());
    ASSERT_EQ(mine.size(), 1u);
    before = mine[0]["From"]["Process"]["GUID"];
  }
  world.restartGuids();
  MonitorWorld other;  // a second cloud client so the events of the restart stand apart
  // The second monitor works with the GUID table of the first world but sends its events to the
  // other one, so a GUID equal to the earlier one must come from the restarted table.
  ProcessesMonitorOptions options = world.options();
  options.cloudClient = other.cloud.get();
  ProcessesMonitor second(options);
  const std::vector<json> mine = eventsOf(other.events(), getpid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["Trigger"], "Seen") << "every start announces every process";
  EXPECT_EQ(mine[0]["From"]["Process"]["GUID"], before);
}

TEST_F(ProcessesMonitorTest, ThreadScansOnlyWhileResumedAndStopsAtOnce) {
  ProcessesMonitorOptions options = world.options(true);
  options.interval = 20ms;
  auto monitor = std::make_unique<ProcessesMonitor>(options);

  // Started after construction, so the first listing cannot have announced it. The 200 ms that
  // follow are about ten intervals, enough for a running thread to report it.
  SleepingChild early;
  ASSERT_TRUE(early.waitExec());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(eventsOf(world.events(), early.pid()).empty()) << "paused at start";

  monitor->resume();
  bool seen = false;
  // Waits up to 500 rounds of 10 ms, as the moment of the next scan is up to the thread.
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = !eventsOf(world.events(), early.pid()).empty();
  }
  EXPECT_TRUE(seen);

  const auto begin = std::chrono::steady_clock::now();
  ProcessesMonitorOptions slow = world.options(true);
  // If the destructor waited for the interval, this monitor would hold up the test for an hour. It
  // was never resumed, while the other one is scanning, so the end is tried in both states.
  slow.interval = 1h;
  auto sleeper = std::make_unique<ProcessesMonitor>(slow);
  sleeper.reset();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "the end does not wait for a sleep";
}

TEST(ProcessesMonitorPaths, ProtectedPathsAreEveryDirectoryWithEveryName) {
  MonitorWorld world;
  TempDir root;
  root.write("proc/uptime", "1 1\n");
  SystemFixtureScope scope(root.path());
  ProcessesMonitor monitor(world.options());
  const std::vector<std::string> paths = protectedProcessPaths();
  // 11 directories with 48 names each give 528 paths, so a change to either list changes this
  // count. The entries at 0 and 1 are both in /bin, which shows that the names run through before
  // the next directory begins.
  ASSERT_EQ(paths.size(), 11u * 48u);
  EXPECT_EQ(paths[0], "/bin/init");
  EXPECT_EQ(paths[1], "/bin/systemd/systemd");
  EXPECT_EQ(paths.back(), "/opt/quorvex/bin/quorvexctl");
}

}  // namespace
