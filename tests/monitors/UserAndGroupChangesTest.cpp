// Accounts and groups that come and go, made with the system's own tools. The test process runs
// in a private mount namespace with its own copy of /etc (and empty /home, /var/mail, /var/log
// and /tmp), so useradd and userdel change only the copy and the machine's accounts stay as
// they are. The copy is of the whole directory: the tools replace the databases by renaming
// within /etc, which a file bind-mounted on its own refuses.
#include "common/BoundedCommand.h"
#include "monitors/UserAndGroupMonitor.h"

#include "protection/FileChangeDispatcher.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string setupError;

bool run(const std::string& command) { return runBounded(command + " >/dev/null 2>&1") == 0; }

// Generous: the first change makes the process-wide monitors, which under the thread sanitizer on
// a loaded machine takes longer than the 10 s the tests are about.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The events about one account or group: (trigger, body) in queue order.
std::vector<std::pair<std::string, json>> about(const std::vector<json>& events, const char* kind,
                                                const std::string& name) {
  std::vector<std::pair<std::string, json>> out;
  for (const json& event : events)
    if (event["To"].contains(kind) && event["To"][kind]["Name"] == name)
      out.emplace_back(event["Trigger"].get<std::string>(), event["To"][kind]);
  return out;
}

class UserAndGroupChangesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupError = "needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setupError = "no private mount namespace";
      return;
    }
    // Everything the test writes lives in tmpfs mounts that end with the namespace.
    for (const char* path : {"/tmp", "/home", "/var/mail", "/var/log"}) {
      if (mount("tmpfs", path, "tmpfs", 0, "mode=1777") != 0) {
        setupError = std::string("no tmpfs over ") + path;
        return;
      }
    }
    if (mkdir("/tmp/accounts", 0700) != 0 || !run("cp -a /etc /tmp/accounts/etc") ||
        mount("/tmp/accounts/etc", "/etc", nullptr, MS_BIND, nullptr) != 0) {
      setupError = "no private copy of /etc";
      return;
    }
  }

  void SetUp() override {
    if (!setupError.empty()) GTEST_SKIP() << setupError;
    world = std::make_unique<MonitorWorld>();
  }

  UserAndGroupMonitorOptions options(std::chrono::milliseconds interval = 0ms) {
    UserAndGroupMonitorOptions o;
    o.cloudClient = world->cloud.get();
    o.settings = &world->settings;
    o.startThread = false;
    o.minimumInterval = interval;
    return o;
  }

  // Events queued since the mark.
  std::vector<json> since(size_t mark) {
    std::vector<json> events = world->events();
    return std::vector<json>(events.begin() + static_cast<std::ptrdiff_t>(mark), events.end());
  }

  std::unique_ptr<MonitorWorld> world;
};

TEST_F(UserAndGroupChangesTest, AccountsAndGroupsThatComeAndGo) {
  UserAndGroupMonitor monitor(options());
  size_t mark = world->eventCount();
  ASSERT_GT(mark, 0u) << "the first start announced what was there";

  ASSERT_TRUE(run("groupadd vexo-crew"));
  monitor.onFileChanged("/etc/group");
  std::vector<json> events = since(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Trigger"], "Create");
  EXPECT_EQ(events[0]["To"]["Group"], (json{{"Name", "vexo-crew"}}));

  mark = world->eventCount();
  ASSERT_TRUE(run("useradd -M -l -s /bin/bash -G vexo-crew vexo-ann"));
  monitor.onFileChanged("/etc/shadow");
  EXPECT_EQ(world->eventCount(), mark) << "not a watched path";
  monitor.onFileChanged("/etc/passwd");
  events = since(mark);
  ASSERT_EQ(events.size(), 2u) << "the account's own group, then the account; a member added is no event";
  EXPECT_EQ(about(events, "Group", "vexo-ann").size(), 1u);
  const auto created = about(events, "User", "vexo-ann");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].first, "Create");
  EXPECT_EQ(created[0].second["Groups"], json::array({"vexo-crew"}));
  EXPECT_EQ(created[0].second["HomeDirectory"], "/home/vexo-ann");
  std::vector<GroupRecord> groups;
  ASSERT_TRUE(monitor.getGroups(&groups, true, false));
  ASSERT_TRUE(std::any_of(groups.begin(), groups.end(), [](const GroupRecord& g) {
    return g.name == "vexo-crew" && g.members == std::set<std::string>{"vexo-ann"};
  }));

  // The same uid under another name is the same account.
  mark = world->eventCount();
  ASSERT_TRUE(run("usermod -l vexo-bob -s /bin/sh vexo-ann"));
  monitor.onFileChanged("/etc/passwd");
  EXPECT_EQ(world->eventCount(), mark);
  EXPECT_TRUE(monitor.hasUser("vexo-bob", false));
  EXPECT_FALSE(monitor.hasUser("vexo-ann", false));
  std::vector<UserRecord> users;
  ASSERT_TRUE(monitor.getUsers(&users, true, false));
  const auto bob = std::find_if(users.begin(), users.end(), [](const UserRecord& u) { return u.name == "vexo-bob"; });
  ASSERT_NE(bob, users.end());
  EXPECT_EQ(bob->shell, "/bin/sh");
  EXPECT_EQ(bob->groups, std::vector<std::string>{"vexo-crew"});

  mark = world->eventCount();
  ASSERT_TRUE(run("userdel vexo-bob"));
  monitor.onFileChanged("/etc/passwd");
  events = since(mark);
  const auto removed = about(events, "User", "vexo-bob");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].first, "Remove");
  EXPECT_EQ(removed[0].second["Groups"], json::array({"vexo-crew"})) << "as last seen";
  EXPECT_EQ(events.size(), 1u) << "the renamed account's group keeps its old name and stays";

  mark = world->eventCount();
  ASSERT_TRUE(run("groupdel vexo-crew") && run("groupdel vexo-ann"));
  monitor.onFileChanged("/etc/group");
  events = since(mark);
  ASSERT_EQ(events.size(), 2u);
  for (const char* name : {"vexo-crew", "vexo-ann"}) {
    const auto gone = about(events, "Group", name);
    ASSERT_EQ(gone.size(), 1u) << name;
    EXPECT_EQ(gone[0].first, "Remove") << name;
  }
}

// A name service that yields nothing (here: the files gone) is not every account removed.
TEST_F(UserAndGroupChangesTest, AnEmptyDatabaseKeepsTheLists) {
  UserAndGroupMonitor monitor(options());
  std::vector<UserRecord> before;
  std::vector<GroupRecord> groupsBefore;
  ASSERT_TRUE(monitor.getUsers(&before, true, false));
  ASSERT_TRUE(monitor.getGroups(&groupsBefore, true, false));
  const size_t mark = world->eventCount();

  ASSERT_EQ(rename("/etc/passwd", "/etc/passwd.away"), 0);
  ASSERT_EQ(rename("/etc/group", "/etc/group.away"), 0);
  std::vector<UserRecord> none;
  EXPECT_TRUE(readPasswordDatabase(none));
  EXPECT_TRUE(none.empty()) << "the pass really yields nothing";
  EXPECT_FALSE(monitor.scanUsers(false, true));
  EXPECT_FALSE(monitor.scanGroups(false));
  std::vector<UserRecord> after;
  std::vector<GroupRecord> groupsAfter;
  ASSERT_TRUE(monitor.getUsers(&after, true, true));
  ASSERT_TRUE(monitor.getGroups(&groupsAfter, true, true));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(groupsAfter.size(), groupsBefore.size());
  EXPECT_TRUE(monitor.hasUser("root", true));
  EXPECT_EQ(world->eventCount(), mark);

  ASSERT_EQ(rename("/etc/passwd.away", "/etc/passwd"), 0);
  ASSERT_EQ(rename("/etc/group.away", "/etc/group"), 0);
  EXPECT_TRUE(monitor.scanUsers(false, true));
  EXPECT_EQ(world->eventCount(), mark) << "back as it was";
}

TEST_F(UserAndGroupChangesTest, ThrottleRestartAndThread) {
  {
    UserAndGroupMonitor first(options(1h));
    const size_t mark = world->eventCount();
    ASSERT_TRUE(run("useradd -M -l vexo-cy"));
    first.onFileChanged("/etc/passwd");
    first.onFileChanged("/etc/group");
    EXPECT_FALSE(first.hasUser("vexo-cy", true)) << "within the interval nothing is read";
    EXPECT_EQ(world->eventCount(), mark);
  }

  // Made while the daemon was stopped: a restart lists it without an event.
  UserAndGroupMonitorOptions o = options();
  o.startThread = true;
  o.sleepInterval = 20ms;
  const size_t mark = world->eventCount();
  UserAndGroupMonitor monitor(o);
  EXPECT_EQ(world->eventCount(), mark);
  EXPECT_TRUE(monitor.hasUser("vexo-cy", false));

  ASSERT_TRUE(run("userdel vexo-cy"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world->eventCount(), mark) << "paused: the thread does not scan";
  monitor.resume();
  ASSERT_TRUE(waitFor([&] { return about(since(mark), "User", "vexo-cy").size() == 1; }));
  monitor.stop();
  const auto events = since(mark);
  EXPECT_EQ(about(events, "User", "vexo-cy")[0].first, "Remove");
  EXPECT_EQ(about(events, "Group", "vexo-cy").size(), 1u) << "the account scan rescans the groups";
}

// The daemon's own road: the file-change dispatcher's table reaches the process-wide monitor,
// which keeps the 10 s between two account scans.
TEST_F(UserAndGroupChangesTest, ThroughTheDispatcher) {
  SettingsDatabase::instance()->open(world->dir.file("settings.dat"));
  setProcessCloudClient(world->cloud.get());
  std::vector<FileChangeListener> listeners = fileChangeListeners();
  ASSERT_STREQ(listeners.front().name, "FileHashCache");
  listeners.front().onFileChanged = [](const std::string&) {};
  {
    FileChangeDispatcher dispatcher(listeners);
    dispatcher.postChange({2, "/etc/passwd", 1});
    ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changesHandled == 1; }));
    const auto scanned = std::chrono::steady_clock::now();
    const size_t mark = world->eventCount();
    ASSERT_GT(mark, 0u) << "made on first use, with its first start";

    ASSERT_TRUE(run("useradd -M -l vexo-dee"));
    dispatcher.postChange({2, "/etc/passwd", 1});
    ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changesHandled == 2; }));
    // Only a change handled within the 10 s says anything of the throttle; a machine too busy
    // to get there in time owes a scan.
    if (std::chrono::steady_clock::now() - scanned < 9s) {
      EXPECT_EQ(world->eventCount(), mark) << "within 10 s of the last account scan";
    }

    std::this_thread::sleep_until(scanned + 10200ms);
    dispatcher.postChange({2, "/etc/passwd", 1});
    ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changesHandled == 3; }));
    const auto created = about(since(mark), "User", "vexo-dee");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].first, "Create");
  }
  setProcessCloudClient(nullptr);
}

}  // namespace
