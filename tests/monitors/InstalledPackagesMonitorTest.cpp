#include "common/BoundedCommand.h"
#include "monitors/InstalledPackagesMonitor.h"

#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Published {
  json event;
  bool seen;
  std::string name() const { return event["To"]["Software"]["Name"]; }
  std::string trigger() const { return event["Trigger"]; }
};

std::string paragraph(const std::string& name, const std::string& version = "1.0",
                      const std::string& state = "installed", const std::string& arch = "amd64") {
  return "Package: " + name + "\nStatus: install ok " + state + "\nArchitecture: " + arch + "\nVersion: " + version +
         "\nMaintainer: Team <t@example.org>\nDescription: " + name + " package\n\n";
}

// A system root with a dpkg executable and a status file, a settings database of its own and
// the events a monitor publishes.
class PackagesWorld {
 public:
  PackagesWorld() {
    root.write("usr/bin/dpkg", "#!/bin/sh\n");
    setStatus("");
  }
  void setStatus(const std::string& text) const { root.write("var/lib/dpkg/status", text); }
  std::string statusPath() const { return root.file("var/lib/dpkg/status"); }
  void writeRpm(const std::string& script) const {
    const std::string path = root.write("usr/bin/rpm", "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
  }

  InstalledPackagesMonitorOptions options() {
    InstalledPackagesMonitorOptions o;
    o.settings = &world.settings;
    o.startThread = false;
    o.minimumScanInterval = 0ms;
    o.publish = [this](const EventDocument& event, bool seen) { published.push_back({event, seen}); };
    return o;
  }
  std::unique_ptr<InstalledPackagesMonitor> make() { return std::make_unique<InstalledPackagesMonitor>(options()); }
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (const Published& p : published) out.push_back(p.trigger() + " " + p.name());
    published.clear();
    return out;
  }

  MonitorWorld world;
  TempDir root;
  std::vector<Published> published;
};

std::vector<std::string> listed(InstalledPackagesMonitor& monitor) {
  std::vector<PackageRecord> records;
  EXPECT_TRUE(monitor.getPackages(&records, false));
  std::vector<std::string> out;
  for (const PackageRecord& record : records) out.push_back(record.name + "=" + record.version);
  return out;
}

using Lines = std::vector<std::string>;

TEST(InstalledPackagesMonitor, FirstStartAnnouncesEveryPackageThenLaterStartsStayQuiet) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  w.setStatus(paragraph("bash", "5.2") + paragraph("gone", "1", "config-files") +
              "Package: odd\nVersion: 1\nMaintainer: \xff\xfe bad\n\n");
  {
    auto monitor = w.make();
    EXPECT_EQ(monitor->kind(), kPackageManagerDpkg);
    EXPECT_EQ(monitor->packageManagerName(), "DPKG");
    EXPECT_EQ(monitor->packageManagerPath(), w.root.file("usr/bin/dpkg"));
    ASSERT_EQ(w.published.size(), 2u);
    const json& event = w.published[0].event;
    EXPECT_TRUE(w.published[0].seen);
    EXPECT_EQ(event["Category"], "Repository");
    EXPECT_EQ(event["Type"], "Software");
    EXPECT_EQ(event["Trigger"], "Seen");
    EXPECT_EQ(event["Engine"], "SystemInfo");
    EXPECT_EQ(event["Detected"], false);
    EXPECT_EQ(event["From"], json::object());
    EXPECT_EQ(
        event["To"],
        (json{{"Software",
               {{"Version", "5.2"}, {"Name", "bash"}, {"CompanyName", "Team <t@example.org>"}, {"InstallDate", 0}}}}));
    EXPECT_FALSE(event.contains("Detail"));
    // Not UTF-8: empty in the event, the bytes themselves in the package object.
    EXPECT_EQ(w.published[1].event["To"]["Software"]["CompanyName"], "");
    json packages;
    ASSERT_TRUE(monitor->getPackagesJson(packages, false));
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[1]["publisher"].get<std::string>(), "\xff\xfe bad");
    EXPECT_EQ(w.world.settings.getInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 0), 1);
  }
  w.published.clear();
  auto again = w.make();
  EXPECT_TRUE(w.published.empty());
  EXPECT_EQ(listed(*again), (Lines{"bash=5.2", "odd=1"}));
}

TEST(InstalledPackagesMonitor, ChangesBetweenScans) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  w.world.settings.setInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 1, true);
  w.setStatus(paragraph("a") + paragraph("b") + paragraph("c") + paragraph("multi", "1", "installed", "amd64"));
  auto monitor = w.make();
  EXPECT_TRUE(w.taken().empty());

  // A new version is no event; a package gone to "config-files" is removed; new ones are
  // added in file order, before the removals in list order.
  w.setStatus(paragraph("new1") + paragraph("a", "2.0") + paragraph("b", "1", "config-files") +
              paragraph("multi", "1", "installed", "amd64") + paragraph("multi", "1", "installed", "i386") +
              paragraph("new2"));
  monitor->onFileChanged("/elsewhere/status");
  EXPECT_TRUE(w.taken().empty());
  monitor->onFileChanged(w.statusPath());
  EXPECT_EQ(w.taken(), (Lines{"Add new1", "Add multi", "Add new2", "Remove b", "Remove c"}));
  EXPECT_EQ(listed(*monitor), (Lines{"new1=1.0", "a=2.0", "multi=1", "multi=1", "new2=1.0"}));

  // An unreadable status file changes nothing and sends nothing.
  std::filesystem::remove(w.statusPath());
  EXPECT_FALSE(monitor->scan(false));
  EXPECT_TRUE(w.taken().empty());
  EXPECT_EQ(listed(*monitor).size(), 5u);

  // A null output neither answers nor scans.
  w.setStatus(paragraph("a", "2.0"));
  EXPECT_FALSE(monitor->getPackages(nullptr, true));
  EXPECT_EQ(listed(*monitor).size(), 5u);
  std::vector<PackageRecord> records;
  EXPECT_TRUE(monitor->getPackages(&records, true));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(w.taken(), (Lines{"Remove new1", "Remove multi", "Remove multi", "Remove new2"}));
}

TEST(InstalledPackagesMonitor, ScansAreThrottled) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  w.setStatus(paragraph("a"));
  InstalledPackagesMonitorOptions options = w.options();
  options.minimumScanInterval = 10000ms;
  InstalledPackagesMonitor monitor(options);
  w.setStatus(paragraph("a") + paragraph("b"));
  EXPECT_TRUE(monitor.scan(false));
  EXPECT_EQ(listed(monitor), (Lines{"a=1.0"}));
}

TEST(InstalledPackagesMonitor, WithoutPackageManager) {
  PackagesWorld w;
  std::filesystem::remove(w.root.file("usr/bin/dpkg"));
  SystemFixtureScope scope(w.root.path());
  auto monitor = w.make();
  EXPECT_EQ(monitor->kind(), kPackageManagerNone);
  EXPECT_EQ(monitor->packageManagerName(), "Unkown");
  EXPECT_FALSE(monitor->scan(false));
  json packages = {1};
  EXPECT_TRUE(monitor->getPackagesJson(packages, true));
  EXPECT_EQ(packages, json::array());
  EXPECT_EQ(packageManagerKindName(kPackageManagerRpm), "RPM");
  EXPECT_EQ(packageManagerKindName(7), "UNKNOWN");
}

// rpm beside dpkg: rpm is read, through its "-qa --info" output; a run that fails or prints
// nothing keeps the list.
TEST(InstalledPackagesMonitor, RpmBesideDpkg) {
  PackagesWorld w;
  w.setStatus(paragraph("dpkg-only"));
  const std::string canned = w.root.write("canned",
                                          "Name        : bash\n"
                                          "Version     : 5.1.8\n"
                                          "Architecture: x86_64\n"
                                          "Size        : 7738634\n"
                                          "Description :\n"
                                          "The shell.\n"
                                          "Name        : zsh\n"
                                          "Version     : 5.8\n"
                                          "Description : Z shell\n");
  const std::string mode = w.root.file("mode");
  w.writeRpm(
      "[ \"$1 $2\" = '-qa --info' ] || exit 3\n"
      "case $(cat '" +
      mode +
      "') in\n"
      "  ok) cat '" +
      canned +
      "' ;;\n"
      "  fail) echo 'Name : half'; exit 1 ;;\n"
      "  *) ;;\n"
      "esac\n");
  w.root.write("mode", "ok");
  SystemFixtureScope scope(w.root.path());
  w.world.settings.setInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 1, true);
  auto monitor = w.make();
  EXPECT_EQ(monitor->kind(), kPackageManagerRpm);
  EXPECT_EQ(monitor->packageManagerPath(), w.root.file("usr/bin/rpm"));
  std::vector<PackageRecord> records;
  ASSERT_TRUE(monitor->getPackages(&records, false));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size, "7738634 Bytes");
  EXPECT_EQ(records[1].description, "Z shell");
  // Not the status file's business on rpm.
  EXPECT_FALSE(monitor->isWatchedPath(w.statusPath()));

  for (const char* broken : {"fail", "silent"}) {
    SCOPED_TRACE(broken);
    w.root.write("mode", broken);
    EXPECT_FALSE(monitor->scan(false));
    EXPECT_TRUE(w.taken().empty());
    EXPECT_EQ(listed(*monitor), (Lines{"bash=5.1.8", "zsh=5.8"}));
  }
  w.root.write("mode", "ok");
  EXPECT_TRUE(monitor->scan(false));
  EXPECT_TRUE(w.taken().empty());
}

// Debian's rpm package installs the program with an empty database (it prints nothing and
// succeeds), or one that cannot be read: the packages are dpkg's and the status file is watched.
// An empty database is no failure: no ERROR, one INFO line that dpkg's packages are listed, over
// any number of passes; a run that fails says so once. Once rpm lists packages, its list is
// served, and kept when a later run lists none or fails.
TEST(InstalledPackagesMonitor, RpmListingNothingBesideDpkgServesDpkgsList) {
  const struct {
    const char* name;
    const char* broken;
    size_t errors;  // "Failed to list the rpm packages", over every pass
    size_t infos;   // "the packages of the dpkg status file are listed"
  } cases[] = {
      {"empty database", "exit 0", 0, 1},
      {"unreadable database", "echo 'error: cannot open Packages' >&2; exit 1", 1, 0},
  };
  const auto count = [](const std::string& log, const std::string& line) {
    size_t said = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++said;
    return said;
  };
  const std::string error = "| ERROR | Failed to list the rpm packages\n";
  const std::string info = "| INFO  | rpm lists no packages: the packages of the dpkg status file are listed\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackagesWorld w;
    w.setStatus(paragraph("bash", "5.2") + paragraph("coreutils", "9.1"));
    const std::string canned = w.root.write("canned", "Name        : rpmpkg\nVersion     : 1\nDescription : x\n");
    const std::string mode = w.root.file("mode");
    w.writeRpm("[ \"$(cat '" + mode + "')\" = ok ] && exec cat '" + canned + "'\n" + c.broken + "\n");
    w.root.write("mode", "broken");
    SystemFixtureScope scope(w.root.path());
    w.world.settings.setInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 1, true);
    testing::internal::CaptureStderr();
    auto monitor = w.make();
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(monitor->scan(false));
    // A second worker start reads the same machine the same way.
    auto restarted = w.make();
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(restarted->scan(false));
    restarted.reset();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, error), 2 * c.errors) << log;
    EXPECT_EQ(count(log, info), 2 * c.infos) << log;
    EXPECT_EQ(count(log, "| ERROR |"), 2 * c.errors) << log;
    EXPECT_EQ(monitor->kind(), kPackageManagerRpm);
    EXPECT_EQ(listed(*monitor), (Lines{"bash=5.2", "coreutils=9.1"}));
    EXPECT_TRUE(w.taken().empty());

    EXPECT_TRUE(monitor->isWatchedPath(w.statusPath()));
    w.setStatus(paragraph("bash", "5.2") + paragraph("coreutils", "9.1") + paragraph("zsh"));
    monitor->onFileChanged(w.statusPath());
    EXPECT_EQ(w.taken(), (Lines{"Add zsh"}));

    // rpm's own list wins once it has one, and stays when rpm lists none or fails later.
    w.root.write("mode", "ok");
    EXPECT_TRUE(monitor->scan(false));
    EXPECT_EQ(listed(*monitor), (Lines{"rpmpkg=1"}));
    EXPECT_FALSE(monitor->isWatchedPath(w.statusPath()));
    w.taken();
    w.root.write("mode", "broken");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->scan(false));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, error), c.errors) << log;
    EXPECT_EQ(count(log, info), 0u) << log;
    EXPECT_EQ(listed(*monitor), (Lines{"rpmpkg=1"}));
    EXPECT_TRUE(w.taken().empty());
  }
}

// An Add makes the cloud client read the package list back on the scanning thread: the scan
// must not hold the list's lock then.
TEST(InstalledPackagesMonitor, AddEventsReachTheCloudClientWhichReadsTheListBack) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  w.world.settings.setInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 1, true);
  w.setStatus(paragraph("a"));
  InstalledPackagesMonitor* target = nullptr;
  CloudCallbacks callbacks;
  callbacks.getPackagesJson = [&](json& packages, bool rescan) { return target->getPackagesJson(packages, rescan); };
  CloudClientOptions cloudOptions;
  cloudOptions.startThreads = false;
  CloudClient cloud(fromUtf8(w.world.dir.file("cloud.dat")), false, fromUtf8(w.world.dir.path() + "/"), callbacks,
                    cloudOptions);
  InstalledPackagesMonitorOptions options = w.options();
  options.publish = nullptr;
  options.cloudClient = &cloud;
  InstalledPackagesMonitor monitor(options);
  target = &monitor;

  w.setStatus(paragraph("a") + paragraph("b"));
  auto scanned = std::async(std::launch::async, [&] { return monitor.scan(false); });
  if (scanned.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the scan waits for its own lock";
    std::abort();
  }
  EXPECT_TRUE(scanned.get());
  const json stored = json::parse(cloud.dataStore().getConfig("softwares", "{}"));
  ASSERT_EQ(stored["entries"].size(), 2u);
  EXPECT_EQ(stored["entries"][1]["displayName"], "b");
  EXPECT_EQ(stored["entries"][1]["key"], "b");
  EXPECT_EQ(stored["entries"][1]["uninstallString"], "");
  EXPECT_EQ(stored["entries"][1]["configfiles"], json::array());
}

// A real package, built with dpkg-deb and installed with dpkg into a root of its own (never
// this machine's database): install gives Add, remove (its configuration file stays) gives
// Remove, purge nothing more.
TEST(InstalledPackagesMonitor, DpkgInstallRemoveAndPurgeInAPrivateRoot) {
  if (runBounded("command -v dpkg-deb >/dev/null && command -v dpkg >/dev/null") != 0)
    GTEST_SKIP() << "dpkg is not installed";
  PackagesWorld w;
  TempDir source;
  source.write("DEBIAN/control",
               "Package: vexo-probe\nVersion: 1.0\nArchitecture: all\n"
               "Maintainer: Probe <probe@example.org>\n"
               "Depends: vexo-missing (>= 1), vexo-other\n"
               "Description: probe package\n");
  source.write("DEBIAN/conffiles", "/etc/vexo-probe.conf\n");
  source.write("etc/vexo-probe.conf", "setting=1\n");
  source.write("usr/share/vexo-probe/data", "data\n");
  std::filesystem::create_directories(w.root.file("var/lib/dpkg/info"));
  std::filesystem::create_directories(w.root.file("var/lib/dpkg/updates"));
  const std::string deb = w.root.file("../" + std::filesystem::path(w.root.path()).filename().string() + ".deb");
  ASSERT_EQ(runBounded("dpkg-deb --root-owner-group --build '" + source.path() + "' '" + deb + "' >/dev/null"), 0);
  const std::string dpkg = "dpkg --root='" + w.root.path() + "' --log=/dev/null --force-not-root --force-depends ";
  SystemFixtureScope scope(w.root.path());
  auto monitor = w.make();
  EXPECT_TRUE(w.taken().empty());

  ASSERT_EQ(runBounded(dpkg + "-i '" + deb + "' >/dev/null 2>&1"), 0);
  std::filesystem::remove(deb);
  monitor->onFileChanged(w.statusPath());
  EXPECT_EQ(w.taken(), (Lines{"Add vexo-probe"}));
  std::vector<PackageRecord> records;
  ASSERT_TRUE(monitor->getPackages(&records, false));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dependencies, (Lines{"vexo-missing (>= 1)", "vexo-other"}));
  ASSERT_EQ(records[0].configFiles.size(), 1u);
  EXPECT_EQ(records[0].configFiles[0].rfind(" /etc/vexo-probe.conf ", 0), 0u);

  ASSERT_EQ(runBounded(dpkg + "-r vexo-probe >/dev/null 2>&1"), 0);
  monitor->onFileChanged(w.statusPath());
  EXPECT_EQ(w.taken(), (Lines{"Remove vexo-probe"}));
  ASSERT_EQ(runBounded(dpkg + "-P vexo-probe >/dev/null 2>&1"), 0);
  monitor->onFileChanged(w.statusPath());
  EXPECT_TRUE(w.taken().empty());
  EXPECT_TRUE(listed(*monitor).empty());
}

// A world past its first start holding package "a", and options for a monitor with its thread.
InstalledPackagesMonitorOptions threadedOptions(PackagesWorld& w, std::chrono::milliseconds sleepInterval) {
  w.world.settings.setInt("Cloud.InstalledPackagesMonitor.StartedOnceBefore", 1, true);
  w.setStatus(paragraph("a"));
  InstalledPackagesMonitorOptions options = w.options();
  options.startThread = true;
  options.sleepInterval = sleepInterval;
  return options;
}

// dpkg writes "status-new" and renames it over "status", so the change notice names the file
// it wrote, before the rename. A package installed and removed within one throttle interval
// gives both events: the second change is scanned once the throttle allows.
TEST(InstalledPackagesMonitor, StatusReplacedByRenameIsNoticedAndQuickChangesAllCount) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  InstalledPackagesMonitorOptions options = threadedOptions(w, std::chrono::hours(1));
  options.minimumScanInterval = 2000ms;
  std::mutex lock;
  std::vector<std::string> seen;
  options.publish = [&](const EventDocument& event, bool) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(event["Trigger"].get<std::string>() + " " + event["To"]["Software"]["Name"].get<std::string>());
  };
  auto monitor = std::make_unique<InstalledPackagesMonitor>(options);
  const auto replaceByRename = [&](const std::string& text) {
    const std::string written = w.root.write("var/lib/dpkg/status-new", text);
    monitor->onFileChanged(written);
    std::filesystem::rename(written, w.statusPath());
  };
  const auto seenSoFar = [&](size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (seen.size() >= count) return seen;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  };
  replaceByRename(paragraph("a") + paragraph("probe"));
  EXPECT_EQ(seenSoFar(1), (Lines{"Add probe"}));
  replaceByRename(paragraph("a"));
  EXPECT_EQ(seenSoFar(2), (Lines{"Add probe", "Remove probe"}));
  EXPECT_EQ(listed(*monitor), (Lines{"a=1.0"}));
}

TEST(InstalledPackagesMonitor, ThreadScansWhileResumedAndStopsAtOnce) {
  PackagesWorld w;
  SystemFixtureScope scope(w.root.path());
  InstalledPackagesMonitorOptions options = threadedOptions(w, 20ms);
  std::mutex lock;
  std::vector<std::string> seen;
  options.publish = [&](const EventDocument& event, bool) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(event["To"]["Software"]["Name"]);
  };
  auto monitor = std::make_unique<InstalledPackagesMonitor>(options);
  w.setStatus(paragraph("a") + paragraph("b"));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(seen.empty()) << "scanned while paused";
  }
  monitor->resume();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
  }
  const auto before = std::chrono::steady_clock::now();
  monitor.reset();
  // The end waits for no sleep and no further pass; the bound only tells that from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the end waited";
}

}  // namespace
