// What crontabs, units and autostart entries name on a FUSE file system a user serves, and what
// lies behind such a mount on the way to them: the monitors list and report them without asking
// the mount anything (each asks would wait for good here), give them the facts of a file that
// cannot be read, and say in the log why they left a walked entry out. Each monitor runs in a
// fresh start of the test program, in a mount namespace of its own, with mounts nobody serves
// (common/SilentMountChecks.h).
#include "monitors/AutorunMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/AutorunEvents.h"
#include "monitors/ServicesMonitor.h"

#include "common/SilentMountChecks.h"
#include "foundation/SystemFacts.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "support/InventoryFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr uid_t kNobody = 65534;
constexpr uid_t kAnn = 4242;
const std::string kOwn = "#!/bin/sh\necho own\n";
const std::string kTool = "#!/bin/sh\necho tool\n";

// What a check found wrong, one line each; empty when all is well.
class Findings {
 public:
  void expect(bool holds, const std::string& what) {
    if (!holds) text_ += (text_.empty() ? "" : "; ") + what;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The machine every test starts from: nobody's home with a folder where nobody's FUSE file
// system is mounted ("mnt"), a script of nobody's own, root's link onto that mount and a
// script of root's.
class UserServedFiles : public InventoryFixture, public ::testing::Test {
 protected:
  UserServedFiles() {
    put("/home/nobody/own.sh", kOwn, 0755, kNobody);
    std::filesystem::create_directories(root / "home/nobody/mnt");
    for (const char* folder : {"/home/nobody", "/home/nobody/mnt"})
      chown((root.path() + folder).c_str(), kNobody, kNobody);
    link("/opt/onto-mount", "../home/nobody/mnt");
    put("/opt/tool.sh", kTool, 0755);
    sha256TextHex(kOwn, &ownDigest);
    sha256TextHex(kTool, &toolDigest);
  }

  void SetUp() override {
    if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void put(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
    const std::string full = root.write(path.substr(1), content);
    ASSERT_EQ(chmod(full.c_str(), mode), 0);
    ASSERT_EQ(chown(full.c_str(), owner, owner), 0);
  }
  // A link root makes; a relative target stays inside the fixture.
  void link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    std::filesystem::remove(root.path() + path);
    std::filesystem::create_symlink(target, root.path() + path);
  }
  // Nobody's mount on "mnt", and the others a test adds.
  std::vector<SilentMountSpec> mounts(std::vector<SilentMountSpec> more = {}) {
    more.push_back({root / "home/nobody/mnt", kNobody});
    return more;
  }
  void expectNoFailures(const std::vector<std::string>& failures) {
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
  }

  std::string ownDigest;
  std::string toolDigest;
};

// The facts an event carries of a file it names: the path, and digests only of what was read.
std::string factsOf(const json& file) {
  const std::string path = file.value("Path", "");
  const std::string sha256 = file.contains("Hash") ? file["Hash"].value("SHA256", "") : "";
  return path + "|" + std::to_string(file.value("Size", 0)) + "|" + sha256;
}

TEST_F(UserServedFiles, CronJobsNamingFilesOnAUsersMountGetNoFacts) {
  put("/var/spool/cron/nobody",
      "* * * * * /home/nobody/mnt/job.sh\n"
      "* * * * * /home/nobody/mnt/deeper/job.sh\n"
      "* * * * * /home/nobody/own.sh\n",
      0600, kNobody);
  put("/var/spool/cron/root",
      "* * * * * /home/nobody/mnt/job.sh\n"
      "* * * * * /opt/onto-mount/job.sh\n"
      "* * * * * /home/nobody/mnt\n"
      "* * * * * /opt/tool.sh\n",
      0600);
  put("/var/spool/cron/ann", "* * * * * /opt/tool.sh from ann\n", 0600, kAnn);
  std::filesystem::create_directories(root / "var/spool/cron/crontabs");
  put("/etc/anacrontab",
      "1 5 on.mount /home/nobody/mnt/job.sh\n"
      "1 5 through.link /opt/onto-mount/job.sh\n"
      "1 5 tool /opt/tool.sh\n");
  const std::string toolFacts = "/opt/tool.sh|" + std::to_string(kTool.size()) + "|" + toolDigest;
  // (table, account or job identifier, command) -> facts of the file it names
  const std::map<std::string, std::string> expected = {
      {"crontab|nobody| /home/nobody/mnt/job.sh", "|0|"},
      {"crontab|nobody| /home/nobody/mnt/deeper/job.sh", "|0|"},
      {"crontab|nobody| /home/nobody/own.sh", "/home/nobody/own.sh|" + std::to_string(kOwn.size()) + "|" + ownDigest},
      {"crontab|root| /home/nobody/mnt/job.sh", "|0|"},
      {"crontab|root| /opt/onto-mount/job.sh", "|0|"},
      {"crontab|root| /home/nobody/mnt", "|0|"},
      {"crontab|root| /opt/tool.sh", toolFacts},
      {"anacron|on.mount| /home/nobody/mnt/job.sh", "|0|"},
      {"anacron|through.link| /opt/onto-mount/job.sh", "|0|"},
      {"anacron|tool| /opt/tool.sh", toolFacts},
  };

  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"cron job monitor", [&] {
         CronjobMonitorOptions options = calledOptions<CronjobMonitorOptions>();
         options.accounts.hasUser = [](const std::string& name, bool) {
           return name == "nobody" || name == "root" || name == "ann";
         };
         options.accounts.interactiveUserNames = [] { return std::vector<std::string>{"nobody", "ann"}; };
         CronjobMonitor monitor(options);

         Findings findings;
         std::map<std::string, std::string> found;
         for (const EventDocument& event : takeEvents()) {
           const json& item = event["To"]["Autorun"];
           if (item["Type"] == "Crontab")
             found["crontab|" + item["Crontab"]["UserName"].get<std::string>() + "|" +
                   item["CommandLine"].get<std::string>()] = factsOf(item["Crontab"]["File"]);
           else
             found["anacron|" + item["Anacron"]["JobIdentifier"].get<std::string>() + "|" +
                   item["CommandLine"].get<std::string>()] = factsOf(item["Anacron"]["File"]);
         }
         for (const auto& [job, facts] : expected)
           findings.expect(found.count(job) != 0 && found[job] == facts,
                           job + " gave [" + (found.count(job) ? found[job] : "no event") + "], not [" + facts + "]");
         findings.expect(found.size() == expected.size(), std::to_string(found.size()) + " events");
         std::vector<CronjobMonitor::CrontabJob> jobs;
         monitor.getCrontabJobs(&jobs, false);
         std::multiset<std::string> owners;
         for (const auto& job : jobs) owners.insert(job.user);
         findings.expect(
             owners == std::multiset<std::string>{"nobody", "nobody", "nobody", "root", "root", "root", "root"},
             "jobs of a crontab a user's mount stands on were listed");

         // The anacron table itself moved onto the mount: its jobs are gone, nothing waits.
         link("/etc/anacrontab", "../home/nobody/mnt/anacrontab");
         std::vector<CronjobMonitor::AnacronJob> anacron;
         monitor.getAnacronJobs(&anacron, true);
         const std::vector<EventDocument> gone = takeEvents();
         findings.expect(anacron.empty() && gone.size() == 3, "the anacron jobs were not reported gone");
         return findings.text();
       }}};
  // Ann's FUSE file system on her crontab, and one on the second crontab folder: the first
  // folder's crontabs are read all the same.
  expectNoFailures(runBesideSilentMounts(
      mounts({{root / "var/spool/cron/ann", kAnn, true}, {root / "var/spool/cron/crontabs", kNobody}}), checks));
}

// A file opened before a user's FUSE file system came to stand on its path: its facts are
// those of the very file held, and its path is not looked up again, neither for its storage
// nor for its digests.
TEST_F(UserServedFiles, FactsOfAHeldFileAreTakenFromItsDescriptor) {
  put("/opt/held.sh", kOwn, 0755);
  put("/opt/other.sh", kTool, 0755);
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"facts of a held file", [&] {
         Findings findings;
         const std::string held = root / "opt/held.sh";
         struct stat status {};
         const UniqueFd fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
         ::fstat(fd.get(), &status);
         // The name now leads to another file, and the path given lies on the mount.
         std::filesystem::rename(root / "opt/other.sh", held);
         for (const std::string& path : {std::string("/opt/held.sh"), std::string("/home/nobody/mnt/held.sh")}) {
           FileDetails file;
           findings.expect(fillFactsOfOpenFile(path, fd.get(), status, file, true), "no facts for " + path);
           findings.expect(file.size == static_cast<int64_t>(kOwn.size()) && file.hashes.sha256 == ownDigest,
                           "facts of another file than the one held, for " + path);
         }
         return findings.text();
       }}};
  expectNoFailures(runBesideSilentMounts(mounts(), checks));
}

TEST_F(UserServedFiles, UnitsOnAUsersMountAreNeitherReadNorLookedAt) {
  std::filesystem::create_directories(root / "proc/1");
  std::filesystem::create_symlink("/lib/systemd/systemd", root / "proc/1/exe");
  std::filesystem::create_directories(root / "lib/systemd/system");
  const std::string unit = "[Service]\nDescription=kept\nExecStart=/opt/tool.sh\n";
  put("/etc/systemd/system/plain.service", unit);
  put("/etc/systemd/system/moved.service", unit);
  // A unit file ann owns, with her FUSE file system mounted on it, and root's link (as
  // `systemctl link` makes) to a unit on nobody's mount.
  put("/etc/systemd/system/ann.service", unit, 0644, kAnn);
  link("/etc/systemd/system/through.service", "../../../opt/onto-mount/through.service");
  std::string unitDigest;
  sha256TextHex(unit, &unitDigest);

  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"services monitor", [&] {
         Findings findings;
         userLineThrottle().setInterval(std::chrono::seconds(0));
         testing::internal::CaptureStderr();
         ServicesMonitorOptions options = calledOptions<ServicesMonitorOptions>();
         ServicesMonitor monitor(options);
         std::vector<ServiceRecord> services;
         monitor.getServices(&services, false);
         std::set<std::string> paths;
         for (const ServiceRecord& record : services) paths.insert(record.path);
         findings.expect(
             paths == std::set<std::string>{"/etc/systemd/system/moved.service", "/etc/systemd/system/plain.service"},
             "listed " + std::to_string(paths.size()) + " services");
         for (const EventDocument& event : takeEvents())
           findings.expect(event["To"]["Autorun"]["File"].dump().find(unitDigest) != std::string::npos,
                           "no digest of a unit read: " + event.dump());

         // A listed unit that comes to lie on the mount is reported gone, with nothing of it.
         link("/etc/systemd/system/moved.service", "../../../home/nobody/mnt/moved.service");
         monitor.getServices(&services, true);
         const std::vector<EventDocument> events = takeEvents();
         findings.expect(services.size() == 1 && events.size() == 1, "the moved unit was not reported gone");
         for (const EventDocument& event : events) {
           findings.expect(event["Trigger"] == "Remove", "trigger " + event["Trigger"].dump());
           findings.expect(factsOf(event["To"]["Autorun"]["File"]) == "/etc/systemd/system/moved.service|0|",
                           "facts of the moved unit: " + event["To"]["Autorun"]["File"].dump());
         }
         const std::string log = testing::internal::GetCapturedStderr();
         findings.expect(log.find("Faild to open services directory : /lib/systemd/system/ (it is on a FUSE file "
                                  "system that user 65534 serves, which is never read)") != std::string::npos,
                         "log: " + log);
         return findings.text();
       }}};
  expectNoFailures(runBesideSilentMounts(
      mounts({{root / "lib/systemd/system", kNobody}, {root / "etc/systemd/system/ann.service", kAnn, true}}), checks));
}

TEST_F(UserServedFiles, AutorunEntriesOnAUsersMountAreLeftOutAndNamed) {
  put("/home/nobody/.bashrc", "echo hi\n", 0644, kNobody);
  std::filesystem::create_directories(root / "home/nobody/.config/autostart/mounted");
  for (const char* folder :
       {"/home/nobody/.config", "/home/nobody/.config/autostart", "/home/nobody/.config/autostart/mounted"})
    chown((root.path() + folder).c_str(), kNobody, kNobody);
  put("/home/nobody/.config/autostart/run.desktop", "Exec=/home/nobody/mnt/run.sh\n", 0644, kNobody);
  // Ann's whole home is her FUSE file system.
  std::filesystem::create_directories(root / "home/ann");
  chown((root.path() + "/home/ann").c_str(), kAnn, kAnn);
  put("/etc/xdg/autostart/fuse.desktop",
      "Exec=/home/nobody/mnt/run.sh\nExec=/opt/onto-mount/run.sh\nIcon=/opt/tool-data\n");
  put("/opt/tool-data", "data\n");
  link("/etc/init.d/onto-mount", "../../home/nobody/mnt");
  put("/etc/init.d/tool", kTool, 0755);
  put("/etc/init.d/moved", kTool, 0755);
  link("/etc/rc.d/rc.local", "../../home/nobody/mnt/rc.local");

  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"autorun monitor", [&] {
         Findings findings;
         userLineThrottle().setInterval(std::chrono::seconds(0));
         std::vector<json> events;
         AutorunMonitorOptions options;
         options.publish = [&](const json& event, bool) { events.push_back(event); };
         options.settings = &settings;
         options.accounts = [](std::vector<AutorunAccount>& out) {
           out = {{"/home/nobody", kNobody}, {"/home/ann", kAnn}};
           return true;
         };
         options.startThread = false;
         testing::internal::CaptureStderr();
         AutorunMonitor monitor(options);
         std::vector<AutorunEntry> entries;
         monitor.getAutoruns(&entries, false);
         std::set<std::string> listed;
         for (const AutorunEntry& entry : entries) listed.insert(entry.commandLine + " in " + entry.filePath);
         findings.expect(listed == std::set<std::string>{"/etc/init.d/moved in /etc/init.d/moved",
                                                         "/etc/init.d/tool in /etc/init.d/tool",
                                                         "/opt/tool-data in /etc/xdg/autostart/fuse.desktop",
                                                         "/home/nobody/.bashrc in /home/nobody/.bashrc"},
                         "listed " + std::to_string(listed.size()) + " entries");
         const std::string log = testing::internal::GetCapturedStderr();
         // (path, whose mount it names)
         const std::pair<std::string, std::string> named[] = {
             {"/etc/init.d/onto-mount", "user 65534"},
             {"/etc/rc.d/rc.local", "user 65534"},
             {"/home/nobody/.config/autostart/mounted", "a user"},
             {"/home/ann/.bashrc", "a user"},
         };
         for (const auto& [path, whose] : named)
           findings.expect(log.find("Cannot stat file: " + root.path() + path + " (it is on a FUSE file system that " +
                                    whose + " serves, which is never read)") != std::string::npos,
                           path + " not named; log: " + log);

         // A listed script that comes to lie on the mount is reported gone, with its path alone.
         events.clear();
         link("/etc/init.d/moved", "../../home/nobody/mnt/moved");
         monitor.getAutoruns(&entries, true);
         findings.expect(entries.size() == 3 && events.size() == 1, "the moved script was not reported gone");
         for (const json& event : events) {
           findings.expect(event["Trigger"] == "Remove", "trigger " + event["Trigger"].dump());
           findings.expect(factsOf(event["To"]["Autorun"]["File"]) == "/etc/init.d/moved|0|",
                           "facts of the moved script: " + event["To"]["Autorun"]["File"].dump());
         }
         return findings.text();
       }}};
  expectNoFailures(runBesideSilentMounts(
      mounts({{root / "home/nobody/.config/autostart/mounted", kNobody}, {root / "home/ann", kAnn}}), checks));
}

}  // namespace
