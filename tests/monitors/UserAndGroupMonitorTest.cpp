// The users and groups monitor against this machine's databases, read only: the lists against
// getent, the filters, the first start and a restart.
#include "monitors/UserAndGroupMonitor.h"

#include "foundation/FileHelpers.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Splits the output of getent into one row of fields per line, cut at each colon. Empty fields are
// kept so that the indexes hold: "adm:x:4:" gives four fields, the last one empty.
std::vector<std::vector<std::string>> getentRows(const char* database) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(commandOutput(std::string("getent ") + database));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t colon = line.find(':', start);
      // At the last field colon is npos, so the count is far larger than what is left and substr
      // stops at the end of the line. The break has to come after this push, or the last field
      // would be lost.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

// Empty pieces are dropped, so a group with an empty member field gives an empty set. Being a set,
// the result compares equal to a record's members whatever their order in the database.
std::set<std::string> splitMembers(const std::string& text) {
  std::set<std::string> members;
  std::istringstream pieces(text);
  for (std::string piece; std::getline(pieces, piece, ',');)
    if (!piece.empty()) members.insert(piece);
  return members;
}

class UserAndGroupMonitorTest : public ::testing::Test {
 protected:
  // No thread is started and the default interval is an hour, so a test works on the lists read
  // when its monitor was made. The pointers lead into the fixture's world, which outlives a
  // monitor made in the test body.
  UserAndGroupMonitorOptions options(std::chrono::milliseconds interval = 1h) {
    UserAndGroupMonitorOptions o;
    o.cloudClient = world.cloud.get();
    o.settings = &world.settings;
    o.startThread = false;
    o.minimumInterval = interval;
    return o;
  }

  // googletest builds a new fixture for each test, so the events and the started-before mark of
  // one test don't reach the next.
  MonitorWorld world;
};

// Rows are paired by index, so the monitor has to keep the order of getent as well as its content.
TEST_F(UserAndGroupMonitorTest, ListsEqualGetent) {
  UserAndGroupMonitor monitor(options());
  std::vector<UserRecord> users;
  std::vector<GroupRecord> groups;
  ASSERT_TRUE(monitor.getUsers(&users, true, false));
  ASSERT_TRUE(monitor.getGroups(&groups, true, false));

  const auto passwd = getentRows("passwd");
  ASSERT_FALSE(passwd.empty());
  ASSERT_EQ(users.size(), passwd.size());
  for (size_t i = 0; i < users.size(); ++i) {
    // A passwd line such as "root:x:0:0:root:/root:/bin/bash" gives seven fields; the check comes
    // before the indexes up to 6 are used. Field 1, the password, is not compared.
    ASSERT_EQ(passwd[i].size(), 7u);
    EXPECT_EQ(users[i].name, passwd[i][0]);
    EXPECT_EQ(std::to_string(users[i].uid), passwd[i][2]);
    EXPECT_EQ(std::to_string(users[i].gid), passwd[i][3]);
    EXPECT_EQ(users[i].gecos, passwd[i][4]);
    EXPECT_EQ(users[i].homeDirectory, passwd[i][5]);
    EXPECT_EQ(users[i].shell, passwd[i][6]);
  }

  const auto group = getentRows("group");
  ASSERT_EQ(groups.size(), group.size());
  std::map<std::string, std::vector<std::string>> namedIn;
  for (size_t i = 0; i < groups.size(); ++i) {
    ASSERT_EQ(group[i].size(), 4u);
    EXPECT_EQ(groups[i].name, group[i][0]);
    EXPECT_EQ(std::to_string(groups[i].gid), group[i][2]);
    EXPECT_EQ(groups[i].members, splitMembers(group[i][3])) << groups[i].name;
    // Builds the reverse map, from member to groups, in database order. It knows only the member
    // field, so an account's primary group counts only if that group also names the account.
    for (const std::string& member : splitMembers(group[i][3])) namedIn[member].push_back(group[i][0]);
  }
  // For an account that no group names, operator[] makes an empty list, which is then what the
  // record must hold.
  for (const UserRecord& user : users) EXPECT_EQ(user.groups, namedIn[user.name]) << user.name;

  UserRecord byUid;
  ASSERT_TRUE(monitor.getUserByUid(users.back().uid, &byUid));
  EXPECT_EQ(byUid.name, users.back().name);
  EXPECT_TRUE(monitor.hasUser(users.front().name, false));
}

TEST_F(UserAndGroupMonitorTest, Filters) {
  struct UserCase {
    const char* what;
    uint32_t uid;
    const char* shell;
    const char* home;
    bool passes;
  };
  // The rows sit on both sides of each rule. Uid 0 passes, 1 and 999 don't, 1000 does. A home is
  // refused by its leading text, so "/binaries/x" fails like "/sbin" while "/home/bin" passes. A
  // shell must match as a whole, so "/bin/falsey" passes.
  const UserCase users[] = {
      {"uid 0", 0, "/bin/bash", "/root", true},
      {"uid 1", 1, "/bin/bash", "/home/a", false},
      {"uid 999", 999, "/bin/bash", "/home/a", false},
      {"uid 1000", 1000, "/bin/bash", "/home/a", true},
      {"largest uid", 4294967295u, "/bin/bash", "/home/a", true},
      {"uid 65534 with nologin", 65534, "/usr/sbin/nologin", "/nonexistent", false},
      {"nologin alone", 1000, "/usr/sbin/nologin", "/home/a", false},
      {"/usr/bin/false", 1000, "/usr/bin/false", "/home/a", false},
      {"/bin/falsey", 1000, "/bin/falsey", "/home/a", true},
      {"home /binaries/x", 1000, "/bin/sh", "/binaries/x", false},
      {"home /sbin", 1000, "/bin/sh", "/sbin", false},
      {"home /nonexistent", 1000, "/bin/sh", "/nonexistent", false},
      {"home /home/bin", 1000, "/bin/sh", "/home/bin", true},
      {"empty shell and home", 1000, "", "", true},
  };
  for (const UserCase& c : users) {
    UserRecord record;
    record.uid = c.uid;
    record.shell = c.shell;
    record.homeDirectory = c.home;
    EXPECT_EQ(interactiveAccount(record), c.passes) << c.what;
  }
  struct GroupCase {
    const char* what;
    const char* name;
    uint32_t gid;
    bool passes;
  };
  // The name "nogroup" is refused before the id counts: with id 0 it fails although "root" with id
  // 0 passes.
  const GroupCase groups[] = {
      {"gid 0", "root", 0, true},
      {"system group", "adm", 4, false},
      {"gid 999", "x", 999, false},
      {"gid 1000", "x", 1000, true},
      {"nogroup with a high id", "nogroup", 65534, false},
      {"nogroup with id 0", "nogroup", 0, false},
      {"Nogroup is another name", "Nogroup", 65534, true},
  };
  for (const GroupCase& c : groups) {
    GroupRecord record;
    record.name = c.name;
    record.gid = c.gid;
    EXPECT_EQ(listedGroup(record), c.passes) << c.what;
  }

  // The getters apply the same filters to this machine's lists.
  UserAndGroupMonitor monitor(options());
  std::vector<UserRecord> all, interactive;
  ASSERT_TRUE(monitor.getUsers(&all, true, false));
  ASSERT_TRUE(monitor.getUsers(&interactive, false, true));
  std::vector<std::string> homes;
  // Doubles as the index of the next expected entry in the filtered list. The bound is asserted
  // before each use, and the comparison after the loop catches entries left over.
  size_t passing = 0;
  for (const UserRecord& user : all) {
    if (interactiveAccount(user)) {
      ASSERT_LT(passing, interactive.size());
      EXPECT_EQ(interactive[passing++].name, user.name);
      homes.push_back(user.homeDirectory);
    }
  }
  EXPECT_EQ(passing, interactive.size());
  EXPECT_EQ(monitor.getUserHomeDirectories(false), homes);
  std::vector<GroupRecord> listed;
  ASSERT_TRUE(monitor.getGroups(&listed, false, false));
  for (const GroupRecord& group : listed) EXPECT_TRUE(listedGroup(group)) << group.name;

  // A null output pointer is answered with false, even for uid 0, which does exist.
  EXPECT_FALSE(monitor.getUsers(nullptr, true, true));
  EXPECT_FALSE(monitor.getGroups(nullptr, true, true));
  EXPECT_FALSE(monitor.getUserByUid(0, nullptr));
  EXPECT_TRUE(monitor.hasUser("root", true));
  EXPECT_FALSE(monitor.hasUser("ROOT", false)) << "names are compared exactly";
  EXPECT_FALSE(monitor.hasUser("", false));
}

TEST_F(UserAndGroupMonitorTest, FirstStartAnnouncesGroupsThenAccountsAndARestartNothing) {
  const std::string key = "Cloud.UsersAndGroupsListMonitor.StartedOnceBefore";
  ASSERT_EQ(world.settings.getInt(key, 0), 0);
  std::vector<UserRecord> users;
  std::vector<GroupRecord> groups;
  {
    // Making the monitor is what queues the events. The block ends it before the restart below,
    // while the mark in the settings stays.
    UserAndGroupMonitor monitor(options());
    ASSERT_TRUE(monitor.getUsers(&users, true, false));
    ASSERT_TRUE(monitor.getGroups(&groups, true, false));
  }
  EXPECT_EQ(world.settings.getInt(key, 0), 1);
  const std::vector<json> events = world.events();
  // Both lists were taken unfiltered, so system accounts and groups are announced too, one event
  // per record.
  ASSERT_EQ(events.size(), groups.size() + users.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    EXPECT_EQ(event["Trigger"], "Seen");
    EXPECT_EQ(event["Engine"], "UserAndGroupManager");
    EXPECT_EQ(event["Category"], "Event");
    EXPECT_EQ(event["Type"], "") << "no object type";
    EXPECT_EQ(event["Detected"], false);
    EXPECT_EQ(event["From"], json::object());
    EXPECT_EQ(event["Detail"], json::object());
    // Groups fill the front of the queue: with 50 groups, event 49 is the last group and event 50
    // is users[0].
    if (i < groups.size()) {
      const GroupRecord& group = groups[i];
      const json& body = event["To"]["Group"];
      EXPECT_EQ(body["Name"], group.name);
      EXPECT_EQ(body.contains("Members"), !group.members.empty()) << group.name;
      if (!group.members.empty()) {
        // The member names arrive in the sorted order of the set, whereas an account's groups
        // below keep the order of its record.
        EXPECT_EQ(body["Members"].get<std::vector<std::string>>(),
                  std::vector<std::string>(group.members.begin(), group.members.end()));
      }
    } else {
      const UserRecord& user = users[i - groups.size()];
      const json& body = event["To"]["User"];
      EXPECT_EQ(body["Name"], user.name);
      EXPECT_EQ(body["HomeDirectory"], user.homeDirectory);
      EXPECT_EQ(body["Domain"], "");
      EXPECT_EQ(body["ComputerName"], "");
      EXPECT_EQ(body.contains("Groups"), !user.groups.empty()) << user.name;
      if (!user.groups.empty()) {
        EXPECT_EQ(body["Groups"].get<std::vector<std::string>>(), user.groups);
      }
    }
  }
  EXPECT_EQ(events.back()["UserName"], toUtf8(getCurrentUserName()));

  // With an interval of 0 ms the scan below is not held back by the reading just done at the
  // start.
  UserAndGroupMonitor restarted(options(0ms));
  EXPECT_EQ(world.eventCount(), events.size()) << "a restart only fills the lists";
  ASSERT_TRUE(restarted.scanUsers(false, true));
  EXPECT_EQ(world.eventCount(), events.size()) << "nothing changed since";
  std::vector<UserRecord> again;
  ASSERT_TRUE(restarted.getUsers(&again, true, false));
  EXPECT_EQ(again.size(), users.size());
}

// Four threads make 20 passes each. A pass that shared its place in the database with another
// thread's would come up short, which the count taken beforehand shows.
TEST_F(UserAndGroupMonitorTest, DatabaseReadsAreSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const size_t expected = getentRows("passwd").size();
  for (int t = 0; t < 4; ++t) {
    // The lambda holds references to failures and expected, so the threads must be joined before
    // this test returns. They only count failures; the expectation is checked once, on the main
    // thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::vector<UserRecord> users;
        std::vector<GroupRecord> groups;
        if (!readPasswordDatabase(users) || users.size() != expected || !readGroupDatabase(groups) || groups.empty())
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "each pass sees the whole database";
}

}  // namespace
