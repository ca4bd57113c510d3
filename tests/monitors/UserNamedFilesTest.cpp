// What a hostile user names from files of their own (a crontab, a unit file or link they own in
// a unit folder, the autostart files of their home): links to a root-only file (0600 in a 0700
// folder) and to a device node, and those files named straight. None of them is opened, hashed
// or reported; the user's own readable file is, as a control.
#include "monitors/AutorunMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/ServicesMonitor.h"

#include "common/PosixAcl.h"
#include "foundation/SystemFacts.h"
#include "support/InventoryFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

constexpr uid_t kAnn = 4242;
const std::string kSecret = "root's own key k-4711-x\n";
const std::string kOwn = "#!/bin/sh\necho ann\n";

class UserNamedFiles : public InventoryFixture, public ::testing::Test {
 protected:
  UserNamedFiles() {
    put("/secret/key", kSecret, 0600);
    put("/secret/app.desktop", "Exec=/secret/run-me\n", 0600);
    put("/secret/open.desktop", "Exec=/secret/run-me\n", 0644);
    put("/secret/unit.service", "[Service]\nDescription=secret unit\nExecStart=/secret/run-me\n", 0600);
    chmod((root.path() + "/secret").c_str(), 0700);
    put("/home/ann/own.sh", kOwn, 0755, kAnn);
    chown((root.path() + "/home/ann").c_str(), kAnn, kAnn);
    std::filesystem::create_directories(root.path() + "/dev");
    deviceMade = mknod((root.path() + "/dev/zero-node").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    link("/secret/key", "/home/ann/to-key", kAnn);
    link("/dev/zero-node", "/home/ann/to-zero", kAnn);
    sha256TextHex(kSecret, &secretDigest);
    sha256TextHex(kOwn, &ownDigest);
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const char* watched :
         {"/secret/key", "/secret/app.desktop", "/secret/open.desktop", "/secret/unit.service", "/dev/zero-node"})
      inotify_add_watch(watch, (root.path() + watched).c_str(), IN_OPEN | IN_ACCESS);
  }
  ~UserNamedFiles() override { close(watch); }

  void SetUp() override {
    if (!deviceMade) GTEST_SKIP() << "no device node can be made here";
  }

  void put(const std::string& path, const std::string& content, mode_t mode, uid_t owner = 0) {
    const std::string full = root.write(path.substr(1), content);
    ASSERT_EQ(chmod(full.c_str(), mode), 0);
    ASSERT_EQ(chown(full.c_str(), owner, owner), 0);
  }
  void link(const std::string& target, const std::string& path, uid_t owner) {
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (root.path() + path).c_str()), 0);
    ASSERT_EQ(lchown((root.path() + path).c_str(), owner, owner), 0);
  }
  // Whether anything opened or read the root-only files or the device node.
  bool somethingOpened() const {
    char events[4096];
    return read(watch, events, sizeof events) > 0;
  }
  // Nothing of the secret in what went out: not its digest, not its words.
  void expectNothingOfTheSecret(const std::string& text) const {
    EXPECT_EQ(text.find(secretDigest), std::string::npos) << text;
    EXPECT_EQ(text.find("secret unit"), std::string::npos) << text;
    EXPECT_EQ(text.find("run-me"), std::string::npos) << text;
    // Not a bare number: an event's random identifier may hold any four digits.
    EXPECT_EQ(text.find("k-4711-x"), std::string::npos) << text;
  }

  bool deviceMade = false;
  std::string secretDigest;
  std::string ownDigest;
  int watch = -1;
};

TEST_F(UserNamedFiles, CrontabCommandsAreLookedAtWithTheirOwnersRights) {
  put("/var/spool/cron/crontabs/ann",
      "* * * * * /home/ann/to-key\n"
      "* * * * * /home/ann/to-zero\n"
      "* * * * * /secret/key\n"
      "* * * * * /dev/zero-node\n"
      "* * * * * /home/ann/own.sh\n",
      0600, kAnn);
  CronjobMonitorOptions options = calledOptions<CronjobMonitorOptions>();
  options.accounts.hasUser = [](const std::string& name, bool) { return name == "ann"; };
  options.accounts.interactiveUserNames = [] { return std::vector<std::string>{"ann"}; };
  CronjobMonitor monitor(options);

  const std::vector<EventDocument> events = takeEvents();
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& file = events[i]["To"]["Autorun"]["Crontab"]["File"];
    EXPECT_EQ(file.value("Path", ""), "") << file.dump();
    expectNothingOfTheSecret(events[i].dump());
  }
  const nlohmann::json& own = events[4]["To"]["Autorun"]["Crontab"]["File"];
  EXPECT_EQ(own["Path"], "/home/ann/own.sh");
  EXPECT_EQ(own["Size"], static_cast<int>(kOwn.size()));
  EXPECT_NE(own.dump().find(ownDigest), std::string::npos) << own.dump();
  EXPECT_FALSE(somethingOpened());
}

// A file open to all by its mode bits but closed to ann by an ACL entry, as `cat` finds it when
// ann runs it: her crontab's command naming it gets no facts of it, and it is not opened.
TEST_F(UserNamedFiles, CrontabCommandsDeniedByAnAclAreNotRead) {
  put("/opt/not-for-ann", kSecret, 0644);
  put("/opt/for-all", kOwn, 0755);
  if (!addAclEntry(root.path() + "/opt/not-for-ann", AclNamed::User, kAnn, 0))
    GTEST_SKIP() << "the scratch file system takes no ACLs";
  inotify_add_watch(watch, (root.path() + "/opt/not-for-ann").c_str(), IN_OPEN | IN_ACCESS);
  put("/var/spool/cron/crontabs/ann", "* * * * * /opt/not-for-ann\n* * * * * /opt/for-all\n", 0600, kAnn);
  CronjobMonitorOptions options = calledOptions<CronjobMonitorOptions>();
  options.accounts.hasUser = [](const std::string& name, bool) { return name == "ann"; };
  options.accounts.interactiveUserNames = [] { return std::vector<std::string>{"ann"}; };
  CronjobMonitor monitor(options);

  const std::vector<EventDocument> events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  const nlohmann::json& denied = events[0]["To"]["Autorun"]["Crontab"]["File"];
  EXPECT_EQ(denied.value("Path", ""), "") << denied.dump();
  expectNothingOfTheSecret(events[0].dump());
  const nlohmann::json& open = events[1]["To"]["Autorun"]["Crontab"]["File"];
  EXPECT_EQ(open["Path"], "/opt/for-all");
  EXPECT_NE(open.dump().find(ownDigest), std::string::npos) << open.dump();
  EXPECT_FALSE(somethingOpened());
}

TEST_F(UserNamedFiles, UnitFilesAUserOwnsAreReadWithTheirRights) {
  std::filesystem::create_directories(root.path() + "/proc/1");
  std::filesystem::create_symlink("/lib/systemd/systemd", root.path() + "/proc/1/exe");
  std::filesystem::create_directories(root.path() + "/lib/systemd/system");
  link("/secret/unit.service", "/etc/systemd/system/leak.service", kAnn);
  link("/dev/zero-node", "/etc/systemd/system/device.service", kAnn);
  // A masked unit: root's own link to a device node is not opened either.
  link("/dev/zero-node", "/etc/systemd/system/masked.service", 0);
  put("/etc/systemd/system/ann.service", "[Service]\nExecStart=/home/ann/own.sh\n", 0644, kAnn);
  ServicesMonitorOptions options = calledOptions<ServicesMonitorOptions>();
  ServicesMonitor monitor(options);

  std::vector<ServiceRecord> services;
  ASSERT_TRUE(monitor.getServices(&services, true));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].path, "/etc/systemd/system/ann.service");
  const std::vector<EventDocument> events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  expectNothingOfTheSecret(events[0].dump());
  std::string annDigest;
  sha256TextHex("[Service]\nExecStart=/home/ann/own.sh\n", &annDigest);
  EXPECT_NE(events[0].dump().find(annDigest), std::string::npos) << events[0].dump();
  EXPECT_FALSE(somethingOpened());
}

TEST_F(UserNamedFiles, HomeAutostartEntriesAreReadWithTheAccountsRights) {
  link("/secret/key", "/home/ann/.bashrc", kAnn);
  link("/dev/zero-node", "/home/ann/.profile", kAnn);
  link("/secret/app.desktop", "/home/ann/.config/autostart/leak.desktop", kAnn);
  // Open to all, but in a folder ann can't enter.
  link("/secret/open.desktop", "/home/ann/.config/autostart/open.desktop", kAnn);
  link("/dev/zero-node", "/home/ann/.config/autostart/device.desktop", kAnn);
  put("/home/ann/.config/autostart/names-secret.desktop", "Exec=/secret/key\n", 0644, kAnn);
  put("/home/ann/.config/autostart/names-link.desktop", "Exec=/home/ann/to-key\n", 0644, kAnn);
  put("/home/ann/.bash_logout", kOwn, 0644, kAnn);
  for (const char* folder : {"/home/ann/.config", "/home/ann/.config/autostart"})
    chown((root.path() + folder).c_str(), kAnn, kAnn);
  std::vector<nlohmann::json> events;
  AutorunMonitorOptions options;
  options.publish = [&](const nlohmann::json& event, bool) { events.push_back(event); };
  options.settings = &settings;
  options.accounts = [](std::vector<AutorunAccount>& out) {
    out = {{"/home/ann", kAnn}};
    return true;
  };
  options.startThread = false;
  AutorunMonitor monitor(options);

  std::vector<AutorunEntry> entries;
  ASSERT_TRUE(monitor.getAutoruns(&entries, false));
  std::set<std::string> commands;
  for (const AutorunEntry& entry : entries) {
    commands.insert(entry.commandLine);
    expectNothingOfTheSecret(entry.commandLine + entry.details.dump());
    EXPECT_EQ(entry.commandLine.find("/secret/"), std::string::npos);
    EXPECT_EQ(entry.commandLine, entry.filePath) << "no line of a file behind a user's link is read";
  }
  // Nothing behind the user's links is listed, not even the per-user files that are links.
  EXPECT_EQ(commands, (std::set<std::string>{"/home/ann/.bash_logout"}));
  for (const nlohmann::json& event : events) {
    expectNothingOfTheSecret(event.dump());
    const nlohmann::json& file = event["To"]["Autorun"]["File"];
    if (event["To"]["Autorun"]["CommandLine"] == "/home/ann/.bash_logout")
      EXPECT_NE(file.dump().find(ownDigest), std::string::npos) << file.dump();
    else
      EXPECT_EQ(file.value("Size", 0), 0) << file.dump();
  }
  EXPECT_FALSE(somethingOpened());
}

}  // namespace
