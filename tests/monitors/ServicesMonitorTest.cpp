#include "monitors/ServicesMonitor.h"

#include "support/InventoryFixture.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <iostream>
#include <sstream>

namespace {

class ServicesFixture : public InventoryFixture {
 public:
  // Process 1 as the link the init system is told by.
  void initIs(const std::string& target) {
    std::filesystem::create_directories(root / "proc/1");
    std::filesystem::remove(root / "proc/1/exe");
    std::filesystem::create_symlink(target, root / "proc/1/exe");
  }
  std::unique_ptr<ServicesMonitor> start() {
    ServicesMonitorOptions options = calledOptions<ServicesMonitorOptions>();
    options.hashFiles = false;
    return std::make_unique<ServicesMonitor>(options);
  }
  std::vector<ServiceRecord> services(ServicesMonitor& monitor) {
    std::vector<ServiceRecord> list;
    EXPECT_TRUE(monitor.getServices(&list, true));
    return list;
  }
};

std::string describe(const ServiceRecord& r) {
  return "d[" + r.description + "] s[" + r.execStart + "] t[" + r.execStop + "] sp[" + r.execStartPre + "] sq[" +
         r.execStartPost + "] tp[" + r.execStopPre + "] tq[" + r.execStopPost + "]";
}

std::set<std::string> paths(const std::vector<ServiceRecord>& list) {
  std::set<std::string> out;
  for (const ServiceRecord& record : list) out.insert(record.path);
  return out;
}

}  // namespace

// Each definition text, read as the init system's format: whether it is a service file, and the
// record reading it gives (empty expectation: no record).
TEST(ServicesMonitorTest, DefinitionTextsGiveTheirRecords) {
  struct Case {
    InitSystem kind;
    std::string text;
    bool serviceFile;
    std::string record;
  } cases[] = {
      {kInitSystemSystemd,
       "[Unit]\nDescription=Backup daemon\n[Service]\nExecStart=/usr/bin/backupd "
       "-d\nExecStart=/usr/bin/backupd-extra\n",
       true, "d[Backup daemon] s[/usr/bin/backupd -d\n/usr/bin/backupd-extra] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd, "[Service]\nEXECSTART=/x\n", true, "d[] s[/x] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd, "[Service]\nDescription=d\n  ExecStart=/x\nExecStart = /y\n", true,
       "d[d] s[] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd, "[service]\nExecStart=/a\nExecStop=/bin/kill -HUP $MAINPID\nExecStop=\n", true,
       "d[] s[/a] t[/bin/kill -HUP $MAINPID\n] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd,
       "[Service]\nExecStartPre=/p1\nExecStartPost=/p2\nExecStopPre=/p3\nExecStopPost=/p4\nDescription=All\n", true,
       "d[All] s[] t[] sp[/p1] sq[/p2] tp[/p3] tq[/p4]"},
      // Read alone it tells something, but it is no service file, so a scan never reads it.
      {kInitSystemSystemd, "[Unit]\nDescription=A target\n[Install]\nWantedBy=x\n", false,
       "d[A target] s[] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd, "[Service]\nType=oneshot\nRemainAfterExit=yes\n", true, ""},
      {kInitSystemSystemd, "[Service]\n# ExecStart=/commented\n  #Description=no\nExecStart=/real\n", true,
       "d[] s[/real] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemSystemd, "  [Service]\r\nDescription=Keeps its CR\r\n", true,
       "d[Keeps its CR\r] s[] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemClassic, "description \"My daemon\"\nexec /usr/sbin/mydaemon -n\n", true,
       "d[My daemon] s[ /usr/sbin/mydaemon -n] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemClassic, "description My daemon\n", true, ""},
      {kInitSystemClassic, "Description \"Case\" and \"more\"\nExec Stop /bin/halt\nexec stop/sbin/x\n", true,
       "d[Case] s[] t[ /bin/halt\n/sbin/x] sp[] sq[] tp[] tq[]"},
      {kInitSystemClassic, "script\n  echo start\n  exec /usr/bin/x\nend script\n", true,
       "d[] s[  echo start\n  exec /usr/bin/x] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemClassic,
       "description \"blocks\"\npre-start script\n  a\n  # skipped\nend script\npost-start script\n  b\nend script\n"
       "pre-stop script\n  c\nend script\npost-stop script\n  d\n  end script\n  e\nend script\n",
       true, "d[blocks] s[] t[] sp[  a] sq[  b] tp[  c] tq[  d\n  end script\n  e]"},
      {kInitSystemClassic,
       "description \"execs\"\npre-start exec /a\npost-start exec /b\npre-stop exec /c\npost-stop exec /d\n", true,
       "d[execs] s[] t[] sp[ /a] sq[ /b] tp[ /c] tq[ /d]"},
      // A stanza word at the start of a block line is that stanza.
      {kInitSystemClassic, "script\nexec /in/block\n  kept\nend script\n", true,
       "d[] s[ /in/block\n  kept] t[] sp[] sq[] tp[] tq[]"},
      {kInitSystemClassic, "respawn\nstart on runlevel [2345]\n", false, ""},
      {kInitSystemClassic, "respawn\nexec\n", true, ""},
      {kInitSystemNone, "[Service]\nExecStart=/x\n", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServicesMonitor::textHasServiceLine(c.kind, c.text), c.serviceFile) << c.text;
    ServiceRecord record;
    const bool listed = ServicesMonitor::parseServiceText(c.kind, c.text, record);
    EXPECT_EQ(listed, !c.record.empty()) << c.text;
    if (listed) {
      EXPECT_EQ(describe(record), c.record) << c.text;
    }
  }
}

// The target of process 1's link chooses the format and the directories.
TEST(ServicesMonitorTest, InitSystemChoosesTheDirectories) {
  struct Case {
    std::string target;
    InitSystem kind;
    std::vector<std::string> directories;
  } cases[] = {
      {"/lib/systemd/systemd", kInitSystemSystemd, {"/etc/systemd/system/", "/lib/systemd/system/"}},
      {"/sbin/init", kInitSystemClassic, {"/etc/init/"}},
      {"/sbin/upstart", kInitSystemClassic, {"/etc/init/"}},
      {"/bin/busybox", kInitSystemNone, {}},
  };
  for (const Case& c : cases) {
    ServicesFixture fixture;
    fixture.initIs(c.target);
    fixture.root.write("etc/init/job.conf", "exec /usr/bin/job\n");
    auto monitor = fixture.start();
    EXPECT_EQ(monitor->initSystem(), c.kind) << c.target;
    EXPECT_EQ(monitor->unitDirectories(), c.directories) << c.target;
    EXPECT_EQ(monitor->scan(false), c.kind != kInitSystemNone);
    std::vector<ServiceRecord> list = fixture.services(*monitor);
    EXPECT_EQ(list.size(), c.kind == kInitSystemClassic ? 1u : 0u) << c.target;
    EXPECT_EQ(fixture.settings.getInt("Cloud.ServiceListMonitor.StartedOnceBefore", 0), 1);
  }
  ServicesFixture unreadable;
  auto monitor = unreadable.start();
  EXPECT_EQ(monitor->initSystem(), kInitSystemNone);
  EXPECT_FALSE(monitor->scan(false));
}

// What a systemd scan lists: units with a service section and something to tell, each under
// its own path (a link too), none over 1 MiB, nothing that is not a file.
TEST(ServicesMonitorTest, SystemdScanListsServiceFiles) {
  ServicesFixture fixture;
  fixture.initIs("/lib/systemd/systemd");
  const std::string unit = "[Unit]\nDescription=Backup daemon\n[Service]\nExecStart=/usr/bin/backupd\n";
  fixture.root.write("lib/systemd/system/backup.service", unit);
  fixture.root.write("lib/systemd/system/multi-user.target", "[Unit]\nDescription=Multi-User\n");
  fixture.root.write("lib/systemd/system/empty.service", "[Service]\nType=oneshot\n");
  std::string big = "[Service]\nExecStart=/big\n";
  big.resize(ServicesMonitor::kMaximumServiceFileBytes + 1, '#');
  fixture.root.write("lib/systemd/system/big.service", big);
  big.resize(ServicesMonitor::kMaximumServiceFileBytes);
  fixture.root.write("lib/systemd/system/exact.service", big);
  std::filesystem::create_directories(fixture.root / "etc/systemd/system/multi-user.target.wants");
  std::filesystem::create_symlink(fixture.root / "lib/systemd/system/backup.service",
                                  fixture.root / "etc/systemd/system/backup.service");
  std::filesystem::create_symlink("/nowhere", fixture.root / "etc/systemd/system/dangling.service");
  ASSERT_EQ(mkfifo((fixture.root / "etc/systemd/system/fifo.service").c_str(), 0600), 0);

  auto monitor = fixture.start();
  std::vector<ServiceRecord> list = fixture.services(*monitor);
  EXPECT_EQ(paths(list),
            (std::set<std::string>{"/etc/systemd/system/backup.service", "/lib/systemd/system/backup.service",
                                   "/lib/systemd/system/exact.service"}));
  for (const ServiceRecord& record : list)
    if (record.path.find("backup") != std::string::npos) {
      EXPECT_EQ(record.description, "Backup daemon");
    }
  // A directory that cannot be opened is skipped with its error line.
  std::filesystem::remove_all(fixture.root / "etc/systemd/system");
  testing::internal::CaptureStderr();
  list = fixture.services(*monitor);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | Faild to open services directory : /etc/systemd/system/"), std::string::npos) << log;
  EXPECT_EQ(paths(list),
            (std::set<std::string>{"/lib/systemd/system/backup.service", "/lib/systemd/system/exact.service"}));
}

// Events: seen at the first start ever and nothing at a restart; a deleted unit is removed at
// the next scan and a new one created there, not at its file notice; a changed unit under the
// same path is no event, and its new reading shows after its notice.
TEST(ServicesMonitorTest, EventsFollowTheUnits) {
  ServicesFixture fixture;
  fixture.initIs("/usr/lib/systemd/systemd");
  fixture.root.write("lib/systemd/system/a.service", "[Service]\nDescription=A\nExecStart=/usr/bin/a -x\n");
  fixture.root.write("etc/systemd/system/b.service", "[Service]\nExecStart=/usr/bin/b\n");
  {
    auto monitor = fixture.start();
    std::vector<EventDocument> events = fixture.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const EventDocument& event : events) {
      EXPECT_EQ(event["Trigger"], "Seen");
      EXPECT_EQ(event["Category"], "Repository");
      EXPECT_EQ(event["Type"], "Autorun");
      EXPECT_EQ(event["Engine"], "AutorunScanner");
      const nlohmann::json& item = event["To"]["Autorun"];
      EXPECT_EQ(item["Type"], "File");
      EXPECT_EQ(item["ID"], item["File"]["Path"]);
    }
    EXPECT_EQ(events[0]["To"]["Autorun"]["ID"], "/etc/systemd/system/b.service");
    EXPECT_EQ(events[1]["To"]["Autorun"]["CommandLine"], "/usr/bin/a -x");
    EXPECT_GT(events[1]["To"]["Autorun"]["File"]["Size"].get<int64_t>(), 0);
  }
  auto monitor = fixture.start();
  EXPECT_TRUE(fixture.takeEvents().empty()) << "a restart reports nothing from its first scan";

  fixture.root.write("lib/systemd/system/a.service", "[Service]\nDescription=A again\nExecStart=/usr/bin/a\n");
  monitor->onFileChanged("/lib/systemd/system/a.service");
  EXPECT_TRUE(fixture.takeEvents().empty());
  std::vector<ServiceRecord> list;
  ASSERT_TRUE(monitor->getServices(&list, false));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].description, "A again");

  fixture.root.write("etc/systemd/system/c.service", "[Service]\nExecStart=/usr/bin/c\n");
  monitor->onFileChanged("/etc/systemd/system/c.service");
  EXPECT_TRUE(fixture.takeEvents().empty()) << "a new unit waits for the next scan";
  std::filesystem::remove(fixture.root / "etc/systemd/system/b.service");
  monitor->onFileChanged("/etc/systemd/system/b.service");
  std::vector<EventDocument> events = fixture.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["Trigger"], "Create");
  EXPECT_EQ(events[0]["To"]["Autorun"]["ID"], "/etc/systemd/system/c.service");
  EXPECT_EQ(events[1]["Trigger"], "Remove");
  EXPECT_EQ(events[1]["To"]["Autorun"]["ID"], "/etc/systemd/system/b.service");
  EXPECT_FALSE(monitor->getServices(nullptr, true));
}

// Over this machine's own unit directories, with systemd as process 1, the services listed are
// the files grep finds a service section in, less those with neither a description nor a start
// command.
TEST(ServicesMonitorTest, RealUnitDirectoriesMatchGrep) {
  if (!std::filesystem::is_directory("/lib/systemd/system")) GTEST_SKIP() << "no systemd unit directory here";
  ServicesFixture fixture;
  fixture.initIs("/lib/systemd/systemd");
  std::filesystem::create_directories(fixture.root / "etc/systemd");
  std::filesystem::create_directories(fixture.root / "lib/systemd");
  std::filesystem::create_symlink("/etc/systemd/system", fixture.root / "etc/systemd/system");
  std::filesystem::create_symlink("/lib/systemd/system", fixture.root / "lib/systemd/system");

  const std::string withSection =
      commandOutput("grep -lis '\\[service\\]' /etc/systemd/system/* /lib/systemd/system/* 2>/dev/null");
  const std::string silent = commandOutput(
      "for f in $(grep -lis '\\[service\\]' /etc/systemd/system/* /lib/systemd/system/* 2>/dev/null); do"
      " grep -qiE '^(description|execstart)=.' \"$f\" || echo \"$f\"; done");
  const std::string anchored =
      commandOutput("grep -lis '^\\[service\\]' /etc/systemd/system/* /lib/systemd/system/* 2>/dev/null");
  std::set<std::string> expected;
  std::istringstream lines(withSection);
  for (std::string line; std::getline(lines, line);) expected.insert(line);
  std::set<std::string> dropped;
  std::istringstream silentLines(silent);
  for (std::string line; std::getline(silentLines, line);) {
    expected.erase(line);
    dropped.insert(line);
  }
  // The monitor finds the section anywhere in a line; grep's anchored form the same files here.
  std::set<std::string> anchoredSet;
  std::istringstream anchoredLines(anchored);
  for (std::string line; std::getline(anchoredLines, line);) anchoredSet.insert(line);
  std::set<std::string> unanchored;
  std::istringstream all(withSection);
  for (std::string line; std::getline(all, line);) unanchored.insert(line);
  EXPECT_EQ(anchoredSet, unanchored);

  auto monitor = fixture.start();
  const std::set<std::string> listed = paths(fixture.services(*monitor));
  EXPECT_EQ(listed, expected);
  std::cout << "service files: " << unanchored.size() << ", without description or start command: " << dropped.size()
            << ", listed: " << listed.size() << "\n";
  EXPECT_GT(listed.size(), 10u);
}
