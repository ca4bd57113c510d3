// The EDR server's response commands: isolation records against the loops' settable clock,
// power actions through the management client's seam (never the real call), process lists
// against ps, and kills on process trees this test forks itself.
#include "cloud_manager/ResponseActions.h"

#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/support/EdrPeerFixture.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "common/ProcessTree.h"
#include "common/ProgramTools.h"
#include "management/RemoteCommands.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "scanner/rules/YaraRuleSet.h"

#include <linux/reboot.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads numbers separated by any white space, so the padding and line ends of ps and pgrep output
// need no trimming. Reading stops at the first text that is not a number.
std::set<pid_t> pidsOf(const std::string& text) {
  std::set<pid_t> pids;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) pids.insert(pid);
  return pids;
}

// A program in a process group of its own, ended by the destructor.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) : pid_(spawnInOwnGroup(arguments)) {}
  ~Child() { endChild(pid_); }
  // Two copies would hold the same pid and both end it, so copying is ruled out.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// With the error_code overload a process that is gone or may not be read gives an empty string
// instead of an exception, so callers can simply compare the result.
std::string exeOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Report rows of the settings-change kind with this code, oldest first: (value, text).
std::vector<std::pair<int64_t, std::string>> reportRows(int32_t code) {
  std::vector<ReportRecord> records = ReportDatabase::instance()->listReportsOfType(2);
  std::sort(records.begin(), records.end(), [](const ReportRecord& a, const ReportRecord& b) { return a.id < b.id; });
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const ReportRecord& record : records)
    if (record.subType == code) rows.emplace_back(record.i[1], toUtf8(record.w[1]));
  return rows;
}

// Keeps the order of the results, which lets a test compare a whole run of answers with one list.
std::vector<int32_t> statusesOf(const json& results) {
  std::vector<int32_t> statuses;
  for (const json& result : results) statuses.push_back(result["status"]);
  return statuses;
}

// Fixture that runs the command handlers against a real process monitor and GUID table, while
// power calls end in a recording seam. Handlers reach the monitor and table through
// responseActionSources, which holds plain pointers, so both must live until TearDown has cleared
// it.
class ResponseActionsTest : public EdrPeerFixture {
 protected:
  void SetUp() override {
    EdrPeerFixture::SetUp();
    settings()->setInt("CC.Reporting.User.enabled", 1, true);
    settings()->setInt("CC.Reporting.User.ChangeInQuorvexSettings", 1, true);
    ReportDatabase::instance()->deleteAllReports();
    // The pending action is process-wide and survives a pass that fails, so one test's leftover
    // would otherwise be carried out in the next.
    pendingPowerAction() = 0;
    // The power seam records; the real calls are never reached from here.
    RemoteCommandHooks& hooks = remoteCommandHooks();
    hooks.sync = [this] { powerCalls_.push_back("sync"); };
    // Records which call was asked for and returns rebootResult_, so a test can play a failing
    // call with -1. The constants are cast because the value for halt does not fit a signed int,
    // while the seam gets its command as one.
    hooks.reboot = [this](int command) {
      powerCalls_.push_back(command == static_cast<int>(LINUX_REBOOT_CMD_POWER_OFF) ? "power off"
                            : command == static_cast<int>(LINUX_REBOOT_CMD_RESTART) ? "restart"
                            : command == static_cast<int>(LINUX_REBOOT_CMD_HALT)    ? "halt"
                                                                                    : "other");
      return rebootResult_;
    };

    // The table is made before the monitor, whose options keep a plain pointer to it. With no
    // thread of its own and an interval of 0, the monitor reads processes afresh when a handler
    // asks, so no list depends on timing.
    guids_ = std::make_unique<ProcessGuidTable>(dir_.file("processGuids"), settings());
    ProcessesMonitorOptions monitorOptions;
    monitorOptions.cloudClient = client_.get();
    monitorOptions.guids = guids_.get();
    monitorOptions.startThread = false;
    monitorOptions.hashExecutables = false;
    monitorOptions.interval = 0ms;  // every refresh reads /proc again
    monitor_ = std::make_unique<ProcessesMonitor>(monitorOptions);
    responseActionSources() = {monitor_.get(), guids_.get()};
  }
  void TearDown() override {
    // Cleared before the monitor and table are destroyed, so the sources never point to dead
    // objects. The monitor then goes before the table it points to.
    responseActionSources() = {};
    RemoteCommandHooks& hooks = remoteCommandHooks();
    hooks.sync = nullptr;
    hooks.reboot = [](int) { return -1; };  // a late caller still never reaches the real call
    monitor_.reset();
    guids_.reset();
    EdrPeerFixture::TearDown();
  }

  static json results() { return commandResultsForTesting(false); }

  std::unique_ptr<ProcessGuidTable> guids_;
  std::unique_ptr<ProcessesMonitor> monitor_;
  // Names of the seam's calls in the order they came, which is how tests see that sync precedes
  // the power call.
  std::vector<std::string> powerCalls_;
  int rebootResult_ = 0;
};

// Runs each form of the command from a record that is not isolated, then moves the fake clock to
// both sides of the end. The other keys of EDR.Rules must come through unchanged, since isolation
// shares that record with the application rules.
TEST_F(ResponseActionsTest, IsolationIsRecordedAndRunsOutWithItsDuration) {
  const json others = {{"AppControl", true}, {"AppRules", {"r1"}}};
  struct Case {
    const char* name;
    json wanted;
    bool isolate;
    // The duration expected in the record, not the one sent. A missing or null one becomes 3600,
    // the text "60" becomes 0, and 4294967296 + 30 keeps its low 32 bits, which is 30. Ending
    // isolation stores 3600 even though 60 was sent.
    int64_t duration;
    int64_t activeUntil;  // seconds after the command; 0: never active
  } cases[] = {
      {"no duration", {{"type", 1}}, true, 3600, 3600},
      {"null duration", {{"type", 1}, {"duration", nullptr}}, true, 3600, 3600},
      {"60 seconds", {{"type", 1}, {"duration", 60}}, true, 60, 60},
      {"duration as text reads 0", {{"type", 1}, {"duration", "60"}}, true, 0, 0},
      {"duration cut to 32 bits", {{"type", 1}, {"duration", 4294967296LL + 30}}, true, 30, 30},
      {"type 0 ends it", {{"type", 0}, {"duration", 60}}, false, 3600, 0},
      {"no object", nullptr, false, 3600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearCommandResultsForTesting();
    settings()->setText("EDR.Rules",
                        fromUtf8(json{{"Isolate", false}, {"AppControl", true}, {"AppRules", {"r1"}}}.dump()), true);
    const int64_t start = fakeNow().load();
    handleIsolateCommand(c.wanted, "iso");
    EXPECT_EQ(results(), json::parse(R"([{"module": 1, "id": "iso", "status": 2, "data": {"type": 0}}])"));
    const json rules = json::parse(settings()->getString("EDR.Rules", ""));
    EXPECT_EQ(rules["Isolate"], c.isolate);
    // Ending isolation resets the start time to 0, while starting it stores the time of the
    // command.
    EXPECT_EQ(rules["IsolateStartTime"], c.isolate ? start : 0);
    EXPECT_EQ(rules["IsolateDuration"], c.duration);
    EXPECT_EQ(rules["AppControl"], others["AppControl"]);
    EXPECT_EQ(rules["AppRules"], others["AppRules"]);
    EXPECT_EQ(isIsolationActive(), c.activeUntil > 0);
    if (c.activeUntil > 0) {
      // The end itself is no longer isolated: with 60 seconds, isolation holds at start + 59 and
      // is over at start + 60.
      fakeNow() = start + c.activeUntil - 1;
      EXPECT_TRUE(isIsolationActive());
      fakeNow() = start + c.activeUntil;
      EXPECT_FALSE(isIsolationActive());
    }
    // Gives the next case a start time of its own, also after cases that did not move the clock,
    // so a start time left from an earlier case would be noticed.
    fakeNow() = start + 100000;
  }

  // An unreadable record is replaced by a well-formed one.
  settings()->setText("EDR.Rules", L"{broken", true);
  handleIsolateCommand(json{{"type", 1}}, "iso");
  EXPECT_TRUE(isIsolationActive());

  // Switched off: the answer says so and nothing is stored.
  clearCommandResultsForTesting();
  settings()->setInt("EDR.Action", 0, true);
  // A type 0 command normally rewrites the record, so comparing the whole text before and after
  // shows that the switched-off command stored nothing.
  const std::wstring before = settings()->getText("EDR.Rules", L"");
  handleIsolateCommand(json{{"type", 0}}, "off");
  EXPECT_EQ(results(), json::parse(R"([{"module": 1, "id": "off", "status": 0, "data": {"type": 1}}])"));
  EXPECT_EQ(settings()->getText("EDR.Rules", L""), before);
}

// Follows a power command through its two steps: the handler records the type and answers, then
// performPendingShutdown makes the calls. Types 1 and 2 hold back while a rule update runs, and
// the forced types 3 and 4 go ahead. Types 0 and 7 are answered like the others but lead to no
// call.
TEST_F(ResponseActionsTest, PowerActionsWaitForRuleUpdatesAndSyncBeforeTheSeamsCall) {
  struct Case {
    const char* name;
    int32_t type;
    bool updating;
    int rebootResult;
    // Empty for types 1 and 2 because they wait. Type 3 shows the fallback: with the seam
    // returning -1, power off is followed by halt in the same pass.
    std::vector<std::string> callsWhileUpdating;  // the pass during the update (if any)
    std::vector<std::string> calls;               // the pass after it
  } cases[] = {
      {"shut down waits", 1, true, 0, {}, {"sync", "power off"}},
      {"restart waits", 2, true, 0, {}, {"sync", "restart"}},
      {"forced shut down halts when power off fails",
       3,
       true,
       -1,
       {"sync", "power off", "halt"},
       {"sync", "power off", "halt"}},
      {"forced restart", 4, true, 0, {"sync", "restart"}, {"sync", "restart"}},
      {"unknown type 7", 7, false, 0, {}, {}},
      {"type 0", 0, false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearCommandResultsForTesting();
    ReportDatabase::instance()->deleteAllReports();
    rebootResult_ = c.rebootResult;
    handleShutdownCommand(json{{"type", c.type}}, "power", pendingPowerAction());
    EXPECT_EQ(results(), json::parse(R"([{"module": 4, "id": "power", "status": 2, "data": {"type": 0}}])"));
    EXPECT_EQ(pendingPowerAction(), c.type);
    EXPECT_TRUE(powerCalls_.empty()) << "the command only records; the loop acts after its results";
    if (c.updating) {
      // Stands in for a running rule update by raising the same flag that an IOC scan holds. The
      // ASSERT makes sure the flag was free, so that the endUpdate below ends this update and no
      // other.
      ASSERT_TRUE(iocRuleSet().beginUpdate());
      performPendingShutdown();
      iocRuleSet().endUpdate();
      EXPECT_EQ(powerCalls_, c.callsWhileUpdating);
      // The first pass has been checked; emptying the list lets the second pass be compared on its
      // own.
      powerCalls_.clear();
    }
    performPendingShutdown();
    EXPECT_EQ(powerCalls_, c.calls);
    EXPECT_EQ(pendingPowerAction(), c.type) << "kept, so a failed call is tried again";
    // Counts the passes that reached the seam, each of which writes one row. "restart waits" gives
    // 1, as its first pass made no call; "forced restart" gives 2; type 7 gives 0.
    const size_t passes = c.calls.empty() ? 0 : c.callsWhileUpdating.empty() ? 1 : 2;
    EXPECT_EQ(reportRows(28), (std::vector<std::pair<int64_t, std::string>>(passes, {c.type, ""})));
    powerCalls_.clear();
  }

  // Switched off: answered, and nothing stays pending.
  clearCommandResultsForTesting();
  settings()->setInt("EDR.Action", 0, true);
  handleShutdownCommand(json{{"type", 1}}, "off", pendingPowerAction());
  EXPECT_EQ(results(), json::parse(R"([{"module": 4, "id": "off", "status": 0, "data": {"type": 1}}])"));
  EXPECT_EQ(pendingPowerAction(), 0);
  performPendingShutdown();
  EXPECT_TRUE(powerCalls_.empty());
}

// Runs the handler in a forked child that gives up root, since a process that drops all its ids
// cannot take them back and the remaining tests need them. The child sends its results through a
// pipe, because its memory is no longer shared with the test.
TEST_F(ResponseActionsTest, ShutdownWithoutRootRightsAnswersFailedAndLeavesNothingPending) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop its rights for good";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Any value but 0 would do: the child inherits it, so a 0 coming back shows that the handler
  // cleared the pending action and did not just leave it alone.
  pendingPowerAction() = 9;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Real, effective and saved ids all change, which leaves no way back to root. The exit code 2
    // tells this failure apart in the ASSERT on the child's status.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    handleShutdownCommand(json{{"type", 1}}, "power", pendingPowerAction());
    const std::string text = json{{"results", results()}, {"pending", pendingPowerAction()}}.dump();
    (void)!write(fds[1], text.data(), text.size());
    // Leaves without running destructors or test framework code, which would otherwise clean up in
    // the child what the parent still uses.
    _exit(0);
  }
  // Without this close the parent would itself keep the write end open, and the read loop below
  // would never see the end of the data.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits after the pipe has been drained; the other way round, a child blocked on a full pipe and
  // a parent waiting for it would hang.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const json seen = json::parse(text);
  EXPECT_EQ(seen["results"], json::parse(R"([{"module": 4, "id": "power", "status": -1, "data": {"type": 0}}])"));
  EXPECT_EQ(seen["pending"], 0);
}

// Processes come and go during the test, so the list is taken between two runs of ps. A pid in
// both must be listed; a listed pid in neither may only be one that has ended since.
TEST_F(ResponseActionsTest, ProcessListEqualsPsApartFromChurn) {
  const std::set<pid_t> before = pidsOf(commandOutput("ps -e -o pid="));
  handleProcessListCommand("list");
  const std::set<pid_t> after = pidsOf(commandOutput("ps -e -o pid="));
  const json posted = results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["module"], 6);
  EXPECT_EQ(posted[0]["status"], 2);
  EXPECT_EQ(posted[0]["data"]["type"], 0);
  std::set<pid_t> listed;
  for (const json& process : posted[0]["data"]["processList"]) {
    listed.insert(process["pid"].get<pid_t>());
    // The test's own process is the one entry whose every field is known for certain, so its
    // parent, path, user and GUID are checked in full.
    if (process["pid"] == getpid()) {
      EXPECT_EQ(process["parentPid"], getppid());
      EXPECT_EQ(process["path"], exeOf(getpid()));
      // The command's output ends with a line feed, which the substr cuts off.
      EXPECT_EQ(process["user"], commandOutput("id -un").substr(0, commandOutput("id -un").size() - 1));
      ProcessRecord own;
      // Looks the listed GUID up again in the table, to show that a kill command sent later with
      // this GUID would find the same process.
      ASSERT_TRUE(guids_->findProcessByGuid(process["guid"], &own));
      EXPECT_EQ(own.pid, getpid());
    }
  }
  EXPECT_TRUE(listed.count(getpid()));
  for (const pid_t pid : before) {
    if (after.count(pid)) {
      EXPECT_TRUE(listed.count(pid)) << pid << " runs throughout yet is not listed";
    }
  }
  // Listed though neither ps saw it: only a process that started and ended in between.
  for (const pid_t pid : listed) {
    if (!before.count(pid) && !after.count(pid)) {
      EXPECT_FALSE(processRunning(pid)) << pid << " is listed and running, but ps never saw it";
    }
  }

  clearCommandResultsForTesting();
  settings()->setInt("EDR.Action", 0, true);
  handleProcessListCommand("off");
  EXPECT_EQ(results(), json::parse(R"([{"module": 6, "id": "off", "status": 0, "data": {"type": 1}}])"));
}

// Sends one command with twelve targets and matches the answers by sid. Targets that must be
// refused include init, the test itself and the test as the parent of P, so a handler without
// these refusals would end the test run.
TEST_F(ResponseActionsTest, KillTargetsByPidGuidAndNameEachAnswerWithTheirSid) {
  ProcessTree tree;
  ASSERT_TRUE(tree.ready());
  Child gone({"/bin/true"});
  waitpid(gone.pid(), nullptr, 0);  // a pid that no longer runs

  // The GUID of B, sent upper-case.
  ProcessRecord b;
  ASSERT_TRUE(readProcessRecord(tree.b(), b, false));
  std::string guid;
  ASSERT_TRUE(guids_->getProcessGuid(b, &guid));
  std::string upper = guid;
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A GUID whose record started at another time: the pid is now another process.
  ProcessRecord stale;
  ASSERT_TRUE(readProcessRecord(tree.a1(), stale, false));
  // Same pid as A1 but a start 100 earlier, so its GUID names a process that no longer exists.
  // This is what a GUID looks like after its pid has been reused.
  stale.startTime -= 100;
  std::string staleGuid;
  ASSERT_TRUE(guids_->getProcessGuid(stale, &staleGuid));

  const json targets = {
      {{"type", 0}, {"vType", 0}, {"sid", 1}, {"pid", tree.a()}},
      {{"type", 0}, {"vType", 0}, {"sid", 2}, {"pid", gone.pid()}},
      {{"type", 0}, {"vType", 0}, {"sid", 3}, {"pid", 1}},
      {{"type", 0}, {"vType", 0}, {"sid", 4}, {"pid", getpid()}},
      {{"type", 1}, {"vType", 0}, {"sid", 5}, {"name", upper}},
      {{"type", 1}, {"vType", 0}, {"sid", 6}, {"name", "no-such-guid"}},
      {{"type", 1}, {"vType", 0}, {"sid", 7}, {"name", nullptr}},
      {{"type", 1}, {"vType", 0}, {"sid", 8}, {"name", staleGuid}},
      {{"type", 2}, {"vType", 0}, {"sid", 9}, {"name", "no such process name"}},
      {{"type", 9}, {"vType", 0}, {"sid", 10}},
      {{"type", 0}, {"vType", 7}, {"sid", 11}, {"pid", tree.p()}},
      {{"type", 0}, {"vType", 1}, {"sid", 12}, {"pid", tree.p()}},
  };
  handleKillProcessCommand(targets, "kill");

  // In these answers 2 means killed, 4 that nothing was killed for lack of a running match or a
  // known vType, and 3 refused or an unknown GUID. Sids 7 and 10 are absent: a null name and the
  // unknown type 9 produce no answer, so ten results come back for twelve targets.
  struct Expected {
    int64_t sid;
    int32_t status;
  } expected[] = {{1, 2}, {2, 4}, {3, 3}, {4, 3}, {5, 2}, {6, 3}, {8, 4}, {9, 4}, {11, 4}, {12, 3}};
  const json posted = results();
  // Stops the test on a differing count, since the loop below uses the index of posted to read
  // expected.
  ASSERT_EQ(posted.size(), std::size(expected)) << posted.dump();
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(posted[i].dump());
    EXPECT_EQ(posted[i]["module"], 2);
    EXPECT_EQ(posted[i]["id"], "kill");
    EXPECT_EQ(posted[i]["data"], (json{{"type", 0}, {"sid", expected[i].sid}}));
    EXPECT_EQ(posted[i]["status"], expected[i].status);
  }
  EXPECT_TRUE(endsSoon(tree.a()));
  EXPECT_TRUE(endsSoon(tree.b()));
  EXPECT_TRUE(processRunning(tree.a1())) << "the stale GUID left the running process alone";
  EXPECT_TRUE(processRunning(tree.p())) << "P's parent is this test, which is refused";
  // The unknown GUID is reported with "-" as its executable.
  const auto rows = reportRows(30);
  EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair<int64_t, std::string>{0, "-"}), rows.end());

  clearCommandResultsForTesting();
  settings()->setInt("EDR.Action", 0, true);
  handleKillProcessCommand(json::array({{{"type", 0}, {"pid", tree.p()}}}), "off");
  EXPECT_EQ(results(), json::parse(R"([{"module": 2, "id": "off", "status": 0, "data": {"type": 1}}])"));
  EXPECT_TRUE(processRunning(tree.p()));
}

// Kills a whole tree under P in two modes that differ in whether P itself ends. Children go before
// their parents: A1 before A, then B, then P.
TEST_F(ResponseActionsTest, KillModesOnATreeLeaveNoChildrenBehind) {
  struct Case {
    KillMode mode;
    // Each descendant gives two answers, 4 from the walk below it and 2 from its kill, so A1, A
    // and B fill the first six places. The seventh is P's: 4 when mode 3 spares it, 2 when mode 4
    // kills it.
    std::vector<int32_t> statuses;
    bool parentEnds;
  } cases[] = {
      // A1 walked and killed, A, B, then P itself (mode 3 never signals it).
      {3, {4, 2, 4, 2, 4, 2, 4}, false},
      {4, {4, 2, 4, 2, 4, 2, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    clearCommandResultsForTesting();
    // Made anew for each mode, as the first one leaves its tree without running children.
    ProcessTree tree;
    ASSERT_TRUE(tree.ready());
    handleKillProcessCommand(json::array({{{"type", 0}, {"vType", c.mode}, {"sid", 5}, {"pid", tree.p()}}}), "tree");
    EXPECT_EQ(statusesOf(results()), c.statuses);
    for (const pid_t pid : {tree.a(), tree.a1(), tree.b()}) EXPECT_TRUE(endsSoon(pid)) << pid;
    if (!c.parentEnds) {
      EXPECT_TRUE(processRunning(tree.p()));
      // P never reaps them: they stay as zombies, none running.
      for (const pid_t pid : pidsOf(commandOutput("pgrep -P " + std::to_string(tree.p()))))
        EXPECT_FALSE(processRunning(pid)) << pid;
    } else {
      EXPECT_TRUE(endsSoon(tree.p()));
    }
  }
}

TEST_F(ResponseActionsTest, KillByExecutableAndByHeldFile) {
  // A private copy of sleep has a path that no other process runs from, so killing by executable
  // cannot hit an unrelated sleep on the machine.
  const std::string copy = dir_.path() + "/sleepcopy";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  Child sleeper({copy, "600"});
  const std::string held = dir_.write("held.log", "line\n");
  const std::string nobody = dir_.write("nobody.log", "line\n");
  Child tail({"/usr/bin/tail", "-f", held});
  // Polls for up to 3 seconds (300 times 10 ms), because spawning returns before the programs are
  // ready.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    std::this_thread::sleep_for(10ms);
    // Until it has started the new program, a child still shows another executable, and tail holds
    // the file only after opening it. A kill sent earlier would find no match for either target.
    ready = exeOf(sleeper.pid()) == copy &&
            commandOutput("ls -l /proc/" + std::to_string(tail.pid()) + "/fd").find(held) != std::string::npos;
  }
  ASSERT_TRUE(ready);

  const json targets = {
      {{"type", 3}, {"sid", 1}, {"path", copy}},
      {{"type", 3}, {"sid", 2}, {"path", "/usr/sbin/rsyslogd"}},
      {{"type", 3}, {"sid", 3}, {"path", dir_.path() + "/absent"}},
      {{"type", 4}, {"sid", 4}, {"path", held}},
      {{"type", 4}, {"sid", 5}, {"path", nobody}},
  };
  handleKillProcessCommand(targets, "files");
  // In target order: the copy is killed (2), the rsyslogd path is refused (3), the absent path
  // fails (-1), the holder of held.log is killed (2), and nobody.log has no holder (4).
  EXPECT_EQ(statusesOf(results()), (std::vector<int32_t>{2, 3, -1, 2, 4}));
  EXPECT_TRUE(endsSoon(sleeper.pid()));
  EXPECT_TRUE(endsSoon(tail.pid()));
  // The first value is the target's type. The refused path and the file without a holder leave no
  // row, so three rows stand against five answers.
  EXPECT_EQ(reportRows(30),
            (std::vector<std::pair<int64_t, std::string>>{{3, copy}, {3, dir_.path() + "/absent"}, {4, held}}));
}

TEST_F(ResponseActionsTest, MarkSetsUploadsSentOnlyFromTheEdrLoop) {
  // 64 characters is the length of a SHA-256 in hex, so these two pass as hashes, while "short" in
  // the command below does not.
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  for (const std::string& sha : {first, second})
    client_->addUpload(fromUtf8("/tmp/" + sha), json{{"Hash", {{"SHA256", sha}}}, {"Size", 1}}, L"");
  ASSERT_EQ(client_->listPendingUploads(10).size(), 2u);

  // The number 5 and the text "short" must be skipped without spoiling the one good hash beside
  // them.
  const json reply = {{"ok", true}, {"cmds", {{{"cmd", "mark"}, {"sha256s", {first, 5, "short"}}}}}};
  installResponseActions();
  EXPECT_FALSE(runCommands(reply, false));
  EXPECT_EQ(client_->listPendingUploads(10).size(), 2u) << "the vendor loop changes nothing";
  EXPECT_FALSE(runCommands(reply, true));
  const auto pending = client_->listPendingUploads(10);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first.size(), 64u);
  // Compared in lower case, so the check does not depend on the case in which the client stores
  // the hash.
  EXPECT_EQ(std::tolower(pending[0].first[0]), 'b');
  EXPECT_TRUE(results().empty()) << "no result for mark";
}

// Runs one full round: the send reply brings three commands, their answers go out in one post, and
// only then is the power action carried out. Were the order reversed, a real power off would lose
// the answers.
TEST_F(ResponseActionsTest, EdrPassCarriesOutTheCommandsAndPowersOffAfterPostingResults) {
  syncEdrConfigs(true, json{{"QMS", {{"Name", "console"}}}});
  const json commands = {
      {"ok", true},
      {"cmds",
       {{{"cmd", "isolate"}, {"id", "i"}, {"WantedData", {{"type", 1}}}},
        {{"cmd", "killProcess"}, {"id", "k"}, {"WantedData", {{{"type", 0}, {"sid", 3}, {"pid", 0}}}}},
        {{"cmd", "shutdown"}, {"id", "s"}, {"WantedData", {{"type", 1}}}}}}};
  // The first send gets the commands and a further one a plain ok, so the commands are handed out
  // once.
  auto server = serve({{"/api/cloud2/send", {{{"body", commands.dump()}}, {{"body", R"({"ok": true})"}}}}});
  size_t requestsAtPowerOff = 0;
  // Replaces the recording seam to note how many requests the server had seen when the power call
  // came. Returning -1 plays a failed call, after which the round goes on to its end.
  remoteCommandHooks().reboot = [&](int) {
    requestsAtPowerOff = server->requests().size();
    powerCalls_.push_back("reboot");
    return -1;
  };
  installResponseActions();
  edrLoopTimes().lastSuccess = 0;
  EXPECT_FALSE(sendEdrServerRound());

  std::vector<json> posted;
  for (const json& request : requestsTo(*server, "/api/cloud2/result"))
    posted.push_back(json::parse(request["json"].get<std::string>())["EDRResponse"]);
  // All three answers must share one post, in the order of the commands. The kill with pid 0
  // matches no process and answers 4.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], json::parse(R"([
        {"module": 1, "id": "i", "status": 2, "data": {"type": 0}},
        {"module": 2, "id": "k", "status": 4, "data": {"type": 0, "sid": 3}},
        {"module": 4, "id": "s", "status": 2, "data": {"type": 0}}])"));
  EXPECT_TRUE(isIsolationActive());
  EXPECT_EQ(powerCalls_, (std::vector<std::string>{"sync", "reboot"}));
  // Guards the subtraction below, as the count is unsigned and 0 - 1 would wrap. With two requests
  // seen at the power call, index 1 is the last one before it, which has to be the result post.
  ASSERT_GE(requestsAtPowerOff, 1u);
  EXPECT_EQ(server->requests()[requestsAtPowerOff - 1]["path"], "/api/cloud2/result")
      << "the power action comes after the results are posted";
}

}  // namespace
