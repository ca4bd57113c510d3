/*
 * Runs AutorunMonitor over a scratch tree that stands in for the system root and checks its
 * listing, its events and its error lines. Constructing a monitor already makes the first pass, so
 * a test lays out files and settings before that and calls scan for each later pass. Events land
 * in the fixture's `events`, while error lines are read by capturing stderr around the pass.
 * Settings live in the fixture and outlast a monitor, which is how a restart is played. The last
 * test has no scratch tree and compares the listing with what `find` reports on the machine.
 */
#include "monitors/AutorunMonitor.h"

#include "common/UserLineInterval.h"
#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using nlohmann::json;

// Serves as both uid and gid of the files that belong to the home.
constexpr uint32_t kAccount = 4242;
const std::string kHome = "/home/ann";
const std::string kPam = "extracted from Pam(Pliggable Authentication Modules)";
const std::string kXdg = "Run at login in Graphical Linux distributions";

using Row = std::tuple<std::string, std::string, std::string, std::string>;  // command, description, file, rule

// A private settings database, the published events as they came, and a fixture root with
// one interactive account whose home is /home/ann.
class AutorunMonitorTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so `root` exists when its path is taken
  // here, and scope_, declared last, is gone before the folder is.
  AutorunMonitorTest() : scope_(root.path()) {}

  // The callbacks hold `this` and read the fixture when they are called, so a test can change
  // `accounts` or accountsReadable up to the pass it is meant for. A monitor must not outlive the
  // fixture.
  AutorunMonitorOptions options() {
    AutorunMonitorOptions o;
    o.publish = [this](const json& event, bool repository) { events.push_back({event, repository}); };
    o.settings = &world.settings;
    o.accounts = [this](std::vector<AutorunAccount>& out) {
      out = accounts;
      return accountsReadable;
    };
    // With no thread started, the tests run the passes themselves through the constructor and
    // scan, and can count events exactly.
    o.startThread = false;
    o.hashFiles = false;
    return o;
  }

  // Writes a file under the root with its mode (and owner, so a home's files are the account's).
  std::string put(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
    // Drops the leading slash, as the path is given to the scratch folder as a relative one.
    const std::string full = root.write(path.substr(1), content);
    // chmod sets the exact mode, whatever the umask left. Giving files to uid 0 or to the account
    // takes root's privilege, and a chown that fails is recorded as a test failure.
    chmod(full.c_str(), mode);
    if (chown(full.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << full;
    return full;
  }
  // The target is stored as written, without the root in front: a relative one such as
  // ../init.d/svc stays inside the scratch tree, an absolute one points outside it.
  void link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    std::filesystem::create_symlink(target, root.path() + path);
  }

  static std::set<Row> rows(AutorunMonitor& monitor) {
    std::vector<AutorunEntry> entries;
    EXPECT_TRUE(monitor.getAutoruns(&entries, false));
    // A set makes the comparison independent of the listing's order, but folds equal rows into
    // one, so tests that care about numbers count the entries themselves.
    std::set<Row> out;
    for (const AutorunEntry& entry : entries)
      out.insert(
          {entry.commandLine, entry.description, entry.filePath, autorunEntryToJson(entry)["rule"].get<std::string>()});
    return out;
  }
  // Keeps the order of publishing, so a test can compare the whole life of one item, such as
  // Create, Change, Remove.
  std::vector<std::string> triggersOf(const std::string& commandLine) {
    std::vector<std::string> out;
    for (const auto& [event, repository] : events)
      if (event["To"]["Autorun"]["CommandLine"] == commandLine) out.push_back(event["Trigger"]);
    return out;
  }

  MonitorWorld world;
  ScratchDirectory root;
  std::vector<AutorunAccount> accounts{{kHome, kAccount}};
  bool accountsReadable = true;
  // Each event with the flag that came with it: true for an inventory record, as with Seen, and
  // false for a Create.
  std::vector<std::pair<json, bool>> events;

 private:
  SystemFixtureScope scope_;
};

TEST_F(AutorunMonitorTest, FixtureTreeGivesTheItemsOfEveryKind) {
  // The first two lines give one item each, the second its first command alone; the unquoted and
  // the blank value give none.
  const std::string udevLines[] = {
      "ACTION==\"add\", RUN+=\" \t/usr/local/bin/hook arg\t \"",
      "RUN+=\"/usr/bin/first\", RUN+=\"/usr/bin/second\"",
      "RUN+=/usr/bin/unquoted",
      "RUN+=\"  \"",
  };
  std::string rules;
  for (const std::string& line : udevLines) rules += line + "\n";
  put("/etc/udev/rules.d/10-local.rules", rules);
  put("/lib/security/pam_unix.so", "module");
  // The literal is split because E is a hex digit: written in one piece, the escape would run on
  // to \x7fE, which does not fit a char.
  put("/lib/security/pam_exec.so",
      "\x7f"
      "ELF",
      0755);
  // One item is expected from this line: pam_unix.so. The executable pam_exec.so with its ELF
  // start is left out, and /init has a single component, which is too few for a path.
  const std::string pamLine = "auth required /lib/security/pam_unix.so /lib/security/pam_exec.so /init";
  put("/etc/pam.d/common-auth", pamLine + "\n");
  // An empty line and blanks before "#!" still make a script, which is why the expected
  // description says bash and not command.
  put("/opt/app/start.sh", "\n  #!/bin/sh\n", 0755);
  // The path scanner leaves the closing quote on such a path; the expected command line has none,
  // while the rule keeps the line as it stands.
  const std::string desktopLine = "Exec=\"/opt/app/start.sh\" --flag";
  put("/etc/xdg/autostart/app.desktop", "[Desktop Entry]\n" + desktopLine + "\n");
  put("/etc/profile.d/odd.desktop", "Exec=/lib/security/pam_unix.so\n");
  put("/etc/init.d/svc", "#!/bin/sh\n", 0755);
  // Next to svc, this file lacks the execute bit and the next one lacks the "#!" line; neither is
  // expected in the listing.
  put("/etc/init.d/data", "#!/bin/sh\n", 0644);
  put("/etc/init.d/binary",
      "\x7f"
      "ELF",
      0755);
  // A link to a script is listed under the link's own path. The one after it points at nothing and
  // gives an error line but no item.
  link("/etc/rc2.d/S01svc", "../init.d/svc");
  link("/etc/rc2.d/K01gone", "../init.d/gone");
  put("/etc/rc.d/rc.local", "#!/bin/sh\n", 0755);
  // A shell start file of a home is listed without an execute bit or a "#!" line.
  put(kHome + "/.bashrc", "alias x=y\n", 0600, kAccount);

  // The first pass runs inside the constructor, so the capture has to start before it.
  testing::internal::CaptureStderr();
  AutorunMonitor monitor(options());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | Cannot stat file: " + root.path() + "/etc/rc2.d/K01gone\n"), std::string::npos) << log;

  const std::string udev = "extracted from Linux Device manager(Udev)";
  // Listed paths are those the system would have, without the scratch root, whereas the log lines
  // carry it. A file that is an item itself has its own path as command line and an empty rule.
  const std::set<Row> expected{
      {"/usr/local/bin/hook arg", "Autorun command " + udev, "/etc/udev/rules.d/10-local.rules", udevLines[0]},
      {"/usr/bin/first", "Autorun command " + udev, "/etc/udev/rules.d/10-local.rules", udevLines[1]},
      {"/lib/security/pam_unix.so", "Autorun command " + kPam, "/etc/pam.d/common-auth", pamLine},
      {"/opt/app/start.sh", "Autorun bash " + kXdg, "/etc/xdg/autostart/app.desktop", desktopLine},
      {"/lib/security/pam_unix.so", "Autorun command User Login", "/etc/profile.d/odd.desktop",
       "Exec=/lib/security/pam_unix.so"},
      {"/etc/init.d/svc", "Managing the boot process", "/etc/init.d/svc", ""},
      {"/etc/rc2.d/S01svc", "End of the system boot process", "/etc/rc2.d/S01svc", ""},
      {"/etc/rc.d/rc.local", "End of the system boot process", "/etc/rc.d/rc.local", ""},
      {kHome + "/.bashrc", "Open a new terminal session", kHome + "/.bashrc", ""},
  };
  EXPECT_EQ(rows(monitor), expected);

  // A command recorded as a command is a known item at the next scan: its description
  // changes, its key does not, and nothing is reported.
  const size_t before = events.size();
  EXPECT_TRUE(monitor.scan(false));
  EXPECT_EQ(events.size(), before);
  std::vector<AutorunEntry> entries;
  monitor.getAutoruns(&entries, false);
  for (const AutorunEntry& entry : entries) {
    if (entry.commandLine == "/usr/local/bin/hook arg") {
      EXPECT_EQ(entry.description, "Autorun bash " + udev);
    }
  }

  json list;
  ASSERT_TRUE(monitor.getAutorunsJson(list, false));
  ASSERT_EQ(list.size(), entries.size());
  for (const json& item : list) {
    // One item is compared as a whole, so a key added to the JSON or taken from it fails here.
    if (item["filePath"] != "/etc/rc.d/rc.local") continue;
    EXPECT_EQ(item, (json{{"type", "Autorun"},
                          {"commandLine", "/etc/rc.d/rc.local"},
                          {"description", "End of the system boot process"},
                          {"filePath", "/etc/rc.d/rc.local"},
                          {"fileName", "rc.local"},
                          {"rule", ""}}));
  }
}

TEST_F(AutorunMonitorTest, EntryJsonTakesOnlyATextRule) {
  // The rule is a number, which must come out as empty text and not throw, and a path with no
  // slash is its own file name.
  AutorunEntry entry{"/bin/x", "d", "noslash", json{{"rule", 5}}};
  EXPECT_EQ(autorunEntryToJson(entry)["fileName"], "noslash");
  EXPECT_EQ(autorunEntryToJson(entry)["rule"], "");
  entry.details = json{{"rule", "RUN+=\"/bin/x\""}};
  EXPECT_EQ(autorunEntryToJson(entry)["rule"], "RUN+=\"/bin/x\"");
}

// What a user can put in a home: a FIFO where a desktop entry belongs, links to files only
// root may read, link loops and a folder deeper than the walk goes. Each scan finishes, and no
// line of a root-only file is listed.
TEST_F(AutorunMonitorTest, HostileHomeTreesFinishAndLeakNothing) {
  const std::string autostart = kHome + "/.config/autostart";
  put("/root-only/secret.desktop", "Exec=/opt/secret/leaked.sh\n", 0600);
  put("/root-only/secret-rc", "#!/bin/sh\n/opt/secret/other\n", 0700);
  // The script named by the secret entry exists and can be run, so reading that entry would have
  // something to list.
  put("/opt/secret/leaked.sh", "#!/bin/sh\n", 0755);
  put("/etc/xdg/autostart/shared.desktop", "Exec=/opt/app/start.sh\n", 0644);
  put("/opt/app/start.sh", "#!/bin/sh\n", 0755);
  put(autostart + "/own.desktop", "Exec=/opt/app/start.sh\n", 0600, kAccount);
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here: a walk that
  // opened it that way would hang.
  ASSERT_EQ(mkfifo((root.path() + autostart + "/pipe.desktop").c_str(), 0644), 0);
  std::filesystem::create_directories(root.path() + "/etc/init.d");
  ASSERT_EQ(mkfifo((root.path() + "/etc/init.d/pipe").c_str(), 0755), 0);
  put(autostart + "/names-a-pipe.desktop", "Exec=" + kHome + "/.config/autostart/pipe.desktop\n", 0644, kAccount);
  // Four steps up from the autostart folder reach the scratch root; .profile, which lies in the
  // home itself, needs two.
  link(autostart + "/leak.desktop", "../../../../root-only/secret.desktop");
  link(autostart + "/shared.desktop", "../../../../etc/xdg/autostart/shared.desktop");
  link(autostart + "/script", "../../../../root-only/secret-rc");
  // The first link leads back to its own folder, the second from autostart/sub up to .config and
  // so to autostart again. A walk that followed them without noting where it had been would go
  // round.
  link(autostart + "/loop", ".");
  link(autostart + "/sub/back", "../..");
  link(kHome + "/.profile", "../../root-only/secret-rc");
  std::string deep = autostart + "/deep";
  for (int i = 0; i < AutorunMonitor::kMaxDepth + 2; ++i) deep += "/d";
  put(deep + "/too-deep.desktop", "Exec=/opt/app/start.sh\n", 0644, kAccount);
  // put gives away the file alone, so the folders made on the way are still root's. The home is
  // handed over here, and the loop does the same from the deepest folder up to the one just below
  // the home.
  chown((root.path() + kHome).c_str(), kAccount, kAccount);
  for (std::string folder = root.path() + deep; folder.size() > root.path().size() + kHome.size();
       folder = std::filesystem::path(folder).parent_path().string())
    chown(folder.c_str(), kAccount, kAccount);

  testing::internal::CaptureStderr();
  AutorunMonitor monitor(options());
  EXPECT_TRUE(monitor.scan(false));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Autorun folder too deep, not walked"), std::string::npos) << log;

  std::vector<AutorunEntry> entries;
  ASSERT_TRUE(monitor.getAutoruns(&entries, false));
  // A multiset, so that a file listed twice shows as a count of 2.
  std::multiset<std::string> files;
  for (const AutorunEntry& entry : entries) {
    // The links leak.desktop, script and .profile do not have "secret" in their own paths, so the
    // word could come just from what they point at.
    EXPECT_EQ(entry.commandLine.find("secret"), std::string::npos) << entry.commandLine;
    EXPECT_EQ(entry.details.dump().find("secret"), std::string::npos) << entry.details.dump();
    EXPECT_NE(entry.filePath, autostart + "/pipe.desktop");
    files.insert(entry.filePath);
  }
  // The account's own entry and a link to a system file open to all are read; the first is
  // met again through the loop links, yet walked once.
  EXPECT_EQ(files.count(autostart + "/own.desktop"), 1u);
  // The same target is listed under two paths: through the link in the home and in its system
  // folder.
  EXPECT_EQ(files.count(autostart + "/shared.desktop"), 1u);
  EXPECT_EQ(files.count("/etc/xdg/autostart/shared.desktop"), 1u);
  // A per-user file is listed whatever it is, but a link to a root-only file is not read.
  EXPECT_EQ(files.count(kHome + "/.profile"), 1u);
}

TEST_F(AutorunMonitorTest, FirstStartRestartAndChanges) {
  put("/etc/init.d/svc", "#!/bin/sh\n", 0755);
  put(kHome + "/.bashrc", "", 0644, kAccount);
  {
    // The inner block ends the first monitor before the second is made, while the settings stay in
    // `world`.
    AutorunMonitor first(options());
    // One event for the init script and one for .bashrc.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& [event, repository] : events) {
      EXPECT_EQ(event["Trigger"], "Seen");
      EXPECT_EQ(event["Type"], "Autorun");
      EXPECT_EQ(event["Category"], "Repository");
      EXPECT_EQ(event["Engine"], "AutorunScanner");
      EXPECT_EQ(event["From"], json::object());
      EXPECT_EQ(event["Detail"], json::object());
      EXPECT_EQ(event["To"]["Autorun"]["Type"], "File");
      EXPECT_TRUE(repository);
    }
    EXPECT_EQ(triggersOf("/etc/init.d/svc"), std::vector<std::string>{"Seen"});
    const json& autorun = events[0].first["To"]["Autorun"];
    EXPECT_EQ(autorun["ID"], autorun["CommandLine"]);
    // The mark left in the settings; with it there, the second monitor's first pass publishes
    // nothing.
    EXPECT_EQ(world.settings.getInt("Cloud.AutorunListMonitor.StartedOnceBefore", 0), 1);
  }
  // Counts from here on are those of the second monitor.
  events.clear();

  // The restart: the initial scan lists what is there and reports nothing.
  AutorunMonitor monitor(options());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(monitor.scan(false));
  EXPECT_TRUE(events.empty());

  put("/etc/init.d/fresh", "#!/bin/bash\necho\n", 0755);
  EXPECT_TRUE(monitor.scan(false));
  EXPECT_EQ(triggersOf("/etc/init.d/fresh"), std::vector<std::string>{"Create"});
  EXPECT_FALSE(events.back().second);

  monitor.onFileChanged("/etc/init.d/fresh");
  // A change is told for a listed item alone: this path is unknown, so the total stays at 2, the
  // Create and one Change.
  monitor.onFileChanged("/etc/init.d/unlisted");
  EXPECT_EQ(triggersOf("/etc/init.d/fresh"), (std::vector<std::string>{"Create", "Change"}));
  EXPECT_EQ(events.size(), 2u);

  std::filesystem::remove(root.path() + "/etc/init.d/fresh");
  // Removal shows by comparison with the pass before: the item was listed then and its file is
  // gone now.
  EXPECT_TRUE(monitor.scan(false));
  EXPECT_EQ(triggersOf("/etc/init.d/fresh"), (std::vector<std::string>{"Create", "Change", "Remove"}));
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(AutorunMonitorTest, UnreadableUserListSkipsTheHomes) {
  put(kHome + "/.bashrc", "", 0644, kAccount);
  put("/etc/init.d/svc", "#!/bin/sh\n", 0755);
  // Has to be set before the monitor is made, as its constructor asks for the accounts.
  accountsReadable = false;
  testing::internal::CaptureStderr();
  AutorunMonitor monitor(options());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | Failed to get users.\n"), std::string::npos);
  EXPECT_EQ(rows(monitor), (std::set<Row>{{"/etc/init.d/svc", "Managing the boot process", "/etc/init.d/svc", ""}}));
}

// Through the process-wide cloud client: a Seen item is an inventory record, any other an event.
TEST_F(AutorunMonitorTest, EventsReachTheCloudStore) {
  put("/etc/init.d/svc", "#!/bin/sh\n", 0755);
  setProcessCloudClient(world.cloud.get());
  AutorunMonitorOptions o = options();
  // With no callback of its own, the monitor sends its events to the process-wide client set
  // above.
  o.publish = nullptr;
  {
    AutorunMonitor monitor(o);
    // Added after the first pass, so svc goes out as Seen and this one as Create, in that order.
    put("/etc/init.d/fresh", "#!/bin/sh\n", 0755);
    monitor.scan(false);
  }
  // The pointer is a plain one to a client that `world` owns, so it is cleared once the monitor is
  // gone and before the fixture is.
  setProcessCloudClient(nullptr);
  std::vector<json> items;
  std::vector<CloudClient::KeyPair> keys;
  json state;
  int64_t saved = 0;
  int64_t last = 0;
  world.cloud->readVendorBatch(100, items, state, keys, saved, last);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(keys[0].first, "Repository");
  EXPECT_EQ(items[0]["Trigger"], "Seen");
  EXPECT_EQ(keys[1].first, "Event");
  EXPECT_EQ(items[1]["Trigger"], "Create");
  EXPECT_EQ(items[1]["To"]["Autorun"]["File"]["Path"], "/etc/init.d/fresh");
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Goes on one character after each match, so overlapping ones count as well: "aa" is found twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Each cap of a pass, met by what a home (or, for the pass's own, the system) holds: the walk
// keeps what came before the cap, and one line names where it was cut short.
TEST_F(AutorunMonitorTest, EachCapCutsTheWalkShortWithOneLine) {
  const std::string autostart = kHome + "/.config/autostart";
  put("/etc/issue", "banner");
  put("/opt/x/run.sh", "#!/bin/sh\n", 0755);
  std::string deepPath = "/opt/deep";
  for (int i = 0; i < 300; ++i) deepPath += "/a";
  put(deepPath + "/f", "deep");
  // The 9 characters of /opt/deep and 200 times "/a" make 202 components, and /f is the last. The
  // full path has 303, so one of the two is listed and the other gets the error line.
  const std::string farPath = deepPath.substr(0, 9 + 2 * 200) + "/f";  // 203 components
  put(farPath, "far");
  std::string issues;
  for (int i = 0; i < 10; ++i) issues += "/etc/issue ";
  // With three paths allowed per file the scan stops before /etc/issue, the one that exists. Paths
  // that lead to no item use up the allowance too, and nothing is listed.
  const std::string missing = "/no/such/one /no/such/two /no/such/three /no/such/four /etc/issue";

  struct Case {
    const char* name;
    AutorunLimits limits;
    std::vector<std::pair<std::string, std::string>> homeFiles;  // name in autostart, content
    bool systemScripts;                                          // three scripts in /etc/init.d
    size_t listed;                                               // items listed in all
    std::string line;                                            // the one line of the cap
  };
  AutorunLimits perFile;
  perFile.entriesPerFile = 3;
  AutorunLimits paths;
  paths.pathsPerFile = 3;
  AutorunLimits perAccount;
  perAccount.entriesPerAccount = 4;
  AutorunLimits names;
  names.namesPerAccount = 5;
  AutorunLimits perPass;
  perPass.entriesPerPass = 2;
  // In the account case the files offer 3 and 2 items, so a cap of 4 cuts in the second file
  // whichever is read first; the expected line therefore stops at the folder. The seven numbered
  // files are no items, yet their names count.
  const std::vector<Case> cases = {
      {"entries per file",
       perFile,
       {{"a.desktop", "Exec=" + issues + "\n"}},
       false,
       3,
       "| ERROR | Autorun file read in part, too many paths or items in it: " + root.path() + autostart +
           "/a.desktop\n"},
      {"paths per file",
       paths,
       {{"a.desktop", "Exec=" + missing + "\n"}},
       false,
       0,
       "| ERROR | Autorun file read in part, too many paths or items in it: " + root.path() + autostart +
           "/a.desktop\n"},
      {"entries per account",
       perAccount,
       {{"a.desktop", "Exec=/etc/issue /etc/issue /etc/issue\n"}, {"b.desktop", "Exec=/etc/issue /etc/issue\n"}},
       false,
       4,
       "| ERROR | Autorun walk cut short at " + root.path() + autostart + "/"},
      {"names per account",
       names,
       {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"6", ""}, {"7", ""}},
       false,
       0,
       "more than 5 names for one account this pass\n"},
      {"entries per pass", perPass, {}, true, 2, "| ERROR | Autorun walk cut short at " + root.path() + "/etc/init.d/"},
      {"components per path",
       AutorunLimits(),
       {{"a.desktop", "Exec=" + deepPath + "/f " + farPath + "\n"}},
       false,
       1,
       "| ERROR | Autorun path too long to look at: /opt/deep/a/a/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLineInterval interval(std::chrono::seconds(1));
    // Clears what the last case left in the homes and in init.d, so that `listed` counts this case
    // alone. The files under /opt and /etc/issue serve them all.
    std::filesystem::remove_all(root.path() + "/home");
    std::filesystem::remove_all(root.path() + "/etc/init.d");
    for (const auto& [name, content] : c.homeFiles) put(autostart + "/" + name, content, 0644, kAccount);
    if (c.systemScripts)
      for (const char* name : {"s1", "s2", "s3"}) put(std::string("/etc/init.d/") + name, "#!/bin/sh\n", 0755);
    AutorunMonitorOptions o = options();
    o.limits = c.limits;
    testing::internal::CaptureStderr();
    AutorunMonitor monitor(o);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<AutorunEntry> entries;
    ASSERT_TRUE(monitor.getAutoruns(&entries, false));
    EXPECT_EQ(entries.size(), c.listed);
    EXPECT_EQ(countOf(log, c.line), 1u) << log;
    // No other error may come along with the cap's own line.
    EXPECT_EQ(countOf(log, "| ERROR |"), 1u) << log;
  }
}

// The rule an item keeps of a long line is an excerpt: a 131 KB file of four lines that each name
// one file thousands of times keeps the file's first items, each with the first 4 KiB of its line.
TEST_F(AutorunMonitorTest, ALongLineIsKeptAsAnExcerpt) {
  put("/etc/issue", "banner");
  std::string line = "Exec=";
  while (line.size() < 32 * 1024) line += "/etc/issue ";
  // Each line is 5 bytes of "Exec=" and 2979 times the 11 bytes of "/etc/issue ", 32774 in all, so
  // the four offer 11916 items, far more than a file may give.
  std::string content;
  for (int i = 0; i < 4; ++i) content += line + "\n";
  put(kHome + "/.config/autostart/m.desktop", content, 0644, kAccount);
  testing::internal::CaptureStderr();
  AutorunMonitor monitor(options());
  // The text is dropped; the capture just keeps the error lines out of the test's output.
  testing::internal::GetCapturedStderr();
  std::vector<AutorunEntry> entries;
  ASSERT_TRUE(monitor.getAutoruns(&entries, false));
  ASSERT_EQ(entries.size(), AutorunLimits().entriesPerFile);
  const std::string rule = autorunEntryToJson(entries.front())["rule"];
  EXPECT_EQ(rule.substr(0, 4096), line.substr(0, 4096));
  // The excerpt ends with a note of the line's full size, here "(32774 bytes)", and cut and note
  // together stay under 4200 bytes.
  EXPECT_NE(rule.find("(" + std::to_string(line.size()) + " bytes)"), std::string::npos) << rule.substr(4000);
  EXPECT_LT(rule.size(), 4200u);
}

// A home's folders past the depth limit and names gone before the walk reached them: one line of
// each kind for the location, with the first name and the count, in the account's share of the
// log. The next pass within the second is held back; one after a quiet second has its own line.
// A lone one in a system location gets its line at once, whole.
TEST_F(AutorunMonitorTest, LeftOutNamesGiveOneLineOfEachKindAPass) {
  UserLineInterval interval(std::chrono::milliseconds(300));
  const std::string autostart = kHome + "/.config/autostart";
  std::string deep = autostart + "/deep";
  // With /deep itself this makes kMaxDepth folders below autostart, so x0 to x29 are each one
  // folder too far down.
  for (int i = 0; i < AutorunMonitor::kMaxDepth - 1; ++i) deep += "/d";
  for (int i = 0; i < 30; ++i) put(deep + "/x" + std::to_string(i) + "/f", "", 0644, kAccount);
  for (int i = 0; i < 3; ++i) link(autostart + "/gone" + std::to_string(i), "/no/such/file");  // root's links
  link("/etc/rc2.d/K01gone", "../init.d/gone");
  const std::string where = " such in " + root.path() + autostart + " this pass)";

  testing::internal::CaptureStderr();
  AutorunMonitor monitor(options());
  std::string log = testing::internal::GetCapturedStderr();
  // The match stops at /x because the order in which a folder gives its names is not fixed, so any
  // of the thirty may be the first.
  EXPECT_EQ(countOf(log, "| ERROR | Autorun folder too deep, not walked: " + root.path() + deep + "/x"), 1u) << log;
  EXPECT_EQ(countOf(log, " (30" + where + "\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "| ERROR | Cannot stat file: " + root.path() + autostart + "/gone"), 1u) << log;
  EXPECT_EQ(countOf(log, " (3" + where + "\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "| ERROR | Cannot stat file: " + root.path() + "/etc/rc2.d/K01gone\n"), 1u) << log;
  // Three lines in all: the deep folders, the home's dead links and the system's dead link.
  EXPECT_EQ(countOf(log, "| ERROR |"), 3u) << log;

  testing::internal::CaptureStderr();
  monitor.scan(false);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "Autorun folder too deep"), 0u) << log;
  // The dead link in the system folder is told again at once; the interval holds back the home's
  // lines.
  EXPECT_EQ(countOf(log, "Cannot stat file: " + root.path() + "/etc/rc2.d/K01gone\n"), 1u) << log;

  // Longer than the 300 ms set above, so the lines for the home may come again, each with the one
  // held back in the pass before.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  testing::internal::CaptureStderr();
  monitor.scan(false);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, " (30" + where + " (1 more like it held back since the last)\n"), 1u) << log;
  EXPECT_EQ(countOf(log, " (3" + where + " (1 more like it held back since the last)\n"), 1u) << log;
}

// A listing asked for while a pass walks gets the last finished pass at once, and a file change
// is told meanwhile: no lock they need is held across a walk.
TEST_F(AutorunMonitorTest, ListingsDoNotWaitForAPassUnderWay) {
  put("/etc/init.d/svc", "#!/bin/sh\n", 0755);
  std::mutex mutex;
  std::condition_variable changed;
  bool walking = false;
  bool release = false;
  AutorunMonitorOptions o = options();
  // The constructor's own pass calls the accounts callback too, so `hold` stays false until the
  // monitor exists; otherwise the constructor would wait for a release that nobody gives.
  bool hold = false;
  o.accounts = [&](std::vector<AutorunAccount>& out) {
    out = accounts;
    std::unique_lock<std::mutex> lock(mutex);
    if (!hold) return true;
    walking = true;
    changed.notify_all();
    // Holds the pass in the middle of its walk. The wait gives up `mutex`, so the test can go on
    // and set `release`.
    changed.wait(lock, [&] { return release; });
    return true;
  };
  AutorunMonitor monitor(o);
  {
    std::lock_guard<std::mutex> lock(mutex);
    hold = true;
  }
  put("/etc/init.d/fresh", "#!/bin/sh\n", 0755);
  std::thread pass([&] { monitor.scan(false); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Makes sure that the pass is under way before a listing is asked for; without this the
    // listing could be served before the pass began.
    changed.wait(lock, [&] { return walking; });
  }
  auto listed = std::async(std::launch::async, [&] {
    std::vector<AutorunEntry> entries;
    monitor.getAutoruns(&entries, true);
    json list;
    monitor.getAutorunsJson(list, true);
    monitor.onFileChanged("/etc/init.d/svc");
    return std::make_pair(entries.size(), list.size());
  });
  // The time limit turns a listing that is stuck behind the pass into a failed check instead of a
  // test that never ends.
  const bool answered = listed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The pass is let go and joined before the first ASSERT: one that returned early would destroy
    // a joinable thread, which ends the whole program.
    release = true;
    changed.notify_all();
  }
  pass.join();
  ASSERT_TRUE(answered) << "a listing waited for the pass";
  // Both listings show svc alone: fresh was there before the held pass began, but that pass had
  // not finished.
  EXPECT_EQ(listed.get(), std::make_pair(size_t{1}, size_t{1}));
  EXPECT_EQ(triggersOf("/etc/init.d/svc"), (std::vector<std::string>{"Seen", "Change"}));
  std::vector<AutorunEntry> entries;
  ASSERT_TRUE(monitor.getAutoruns(&entries, false));
  EXPECT_EQ(entries.size(), 2u);
}

}  // namespace

// On this machine, with no fixture: the items under /etc/init.d are the files `find` lists with
// an execute bit whose first line that is not empty starts with "#!".
TEST(AutorunMonitorOnThisMachine, InitScriptsEqualFind) {
  MonitorWorld world;
  AutorunMonitorOptions options;
  options.publish = [](const nlohmann::json&, bool) {};
  options.settings = &world.settings;
  // No accounts, so the pass has no homes to visit.
  options.accounts = [](std::vector<AutorunAccount>& out) {
    out.clear();
    return true;
  };
  options.startThread = false;
  options.hashFiles = false;
  AutorunMonitor monitor(options);
  std::vector<AutorunEntry> entries;
  ASSERT_TRUE(monitor.getAutoruns(&entries, false));
  std::set<std::string> listed;
  for (const AutorunEntry& entry : entries)
    if (entry.filePath.rfind("/etc/init.d/", 0) == 0) listed.insert(entry.filePath);

  std::set<std::string> found;
  // `-type f` leaves links out, and `-perm /111` takes a file with an execute bit for owner, group
  // or others.
  std::istringstream lines(commandOutput("find /etc/init.d -type f -perm /111 2>/dev/null"));
  for (std::string path; std::getline(lines, path);) {
    std::ifstream file(path);
    std::string line;
    // Stops at the first line that is not empty. At the end of a file without one, `line` is
    // empty, and so the file is not counted.
    while (std::getline(file, line) && line.empty()) {
    }
    // Blanks before "#!" are skipped, as the monitor does. A line of blanks alone is not an empty
    // line, so it ends the search and the file is no script.
    const size_t start = line.find_first_not_of(" \t\r\f\v");
    if (start != std::string::npos && line.compare(start, 2, "#!") == 0) found.insert(path);
  }
  EXPECT_EQ(listed, found);
}
