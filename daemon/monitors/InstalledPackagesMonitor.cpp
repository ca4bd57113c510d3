#include "monitors/InstalledPackagesMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

constexpr const char* kStartedOnceBeforeKey = "Cloud.InstalledPackagesMonitor.StartedOnceBefore";
constexpr const char* kDpkgStatusPath = "/var/lib/dpkg/status";
// dpkg never writes its status file in place: it writes this one and renames it over the
// status file, so a change notice names this path, before the rename.
constexpr const char* kDpkgStatusWritePath = "/var/lib/dpkg/status-new";
// Time for dpkg to rename the file it has just closed.
constexpr std::chrono::milliseconds kRenameSettle{1000};
constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeSoftware = 10;
constexpr EventEngine kEngineSystemInfo = 17;
constexpr EventTrigger kTriggerAdd = 14;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;

// The command line names the executable in single quotes, so a system root holding blanks or
// quotes still names one file.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string packageManagerKindName(PackageManagerKind kind) {
  switch (kind) {
    case kPackageManagerDpkg:
      return "DPKG";
    case kPackageManagerRpm:
      return "RPM";
    default:
      return "UNKNOWN";
  }
}

InstalledPackagesMonitor& InstalledPackagesMonitor::instance() {
  static InstalledPackagesMonitor monitor;
  return monitor;
}

InstalledPackagesMonitor::InstalledPackagesMonitor(const InstalledPackagesMonitorOptions& options)
    : options_(options), throttle_(options.minimumScanInterval) {
  detectionTable_ = {
      {kPackageManagerDpkg, {"/bin/dpkg", "/usr/bin/dpkg", "/sbin/dpkg"}},
      {kPackageManagerRpm, {"/bin/rpm", "/usr/bin/rpm", "/usr/local/bin/rpm", "/sbin/rpm"}},
  };
  detectPackageManager();
  scan(true);
  markStartedOnceBefore(settings(), kStartedOnceBeforeKey);
  if (options_.startThread) thread_.start("InstalledPackagesMonitor", options_.sleepInterval, [this] { threadPass(); });
}

void InstalledPackagesMonitor::threadPass() {
  const bool changed = changePending_.exchange(false);
  if (paused_ && !changed) return;
  // A change seen within the throttle is scanned once the throttle allows, not dropped: a
  // package installed and removed in quick succession gives both events.
  if (changed && !throttle_.due()) {
    changePending_ = true;
    thread_.runSoon(throttle_.untilDue());
    return;
  }
  scan(false);
}

InstalledPackagesMonitor::~InstalledPackagesMonitor() { stop(); }

void InstalledPackagesMonitor::stop() { thread_.stop(); }

SettingsDatabase* InstalledPackagesMonitor::settings() const {
  return options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
}

PackageManagerKind InstalledPackagesMonitor::detectPackageManager() {
  kind_ = kPackageManagerNone;
  path_.clear();
  dpkgBeside_ = false;
  // A later entry overrides an earlier one: where both managers are found, rpm is read.
  for (const auto& [kind, candidates] : detectionTable_) {
    for (const std::string& candidate : candidates) {
      const std::string path = systemPath(candidate);
      if (isRegularFile(path)) {
        if (kind_ == kPackageManagerDpkg) dpkgBeside_ = true;
        kind_ = kind;
        path_ = path;
        break;
      }
    }
  }
  return kind_;
}

bool InstalledPackagesMonitor::readDpkg(std::vector<PackageRecord>& fresh) {
  std::ifstream status(systemPath(kDpkgStatusPath), std::ios::binary);
  if (!status) {
    std::fprintf(stderr, "%s | ERROR | Faild to open dpkg status file\n", logTimestamp());
    return false;
  }
  readDpkgStatus(status, [&](PackageRecord&& record) { fresh.push_back(std::move(record)); });
  // A read that broke off part way is no shorter list: nothing is taken from it.
  if (status.bad()) {
    std::fprintf(stderr, "%s | ERROR | Faild to read dpkg status file\n", logTimestamp());
    return false;
  }
  return true;
}

bool InstalledPackagesMonitor::readRpm(std::vector<PackageRecord>& fresh) {
  int status = -1;
  const std::vector<std::string> lines = runCommandLines(shellQuoted(path_) + " -qa --info", &status);
  // A command that failed says nothing about the packages: taking it as an empty database would
  // report every package removed, and added again at the next scan. One that succeeds and
  // prints nothing has answered: its database is empty, which is no failure.
  if (status != 0) {
    // Said once, not at every pass: the machine's state does not change by itself.
    if (!rpmFailureSaid_) std::fprintf(stderr, "%s | ERROR | Failed to list the rpm packages\n", logTimestamp());
    rpmFailureSaid_ = true;
    return false;
  }
  readRpmInfo(lines, [&](PackageRecord&& record) { fresh.push_back(std::move(record)); });
  if (!fresh.empty()) rpmFailureSaid_ = false;
  return true;
}

bool InstalledPackagesMonitor::readRpmOrDpkg(std::vector<PackageRecord>& fresh) {
  const bool rpmRead = readRpm(fresh);
  if (rpmRead && !fresh.empty()) {
    rpmListed_ = true;
    servingDpkg_ = false;
    return true;
  }
  // Once rpm has listed packages, a run that fails or lists none keeps its list: rpm is one of
  // its own packages, so an empty answer then is a database it could not read, and serving
  // another database would report every package removed and others added.
  if (rpmListed_) return false;
  // Debian's rpm package brings the program with an empty database: the installed packages
  // are dpkg's. A status file that is missing is no error of this machine's rpm.
  if (!dpkgBeside_) return rpmRead;
  if (!servingDpkg_ && !isRegularFile(systemPath(kDpkgStatusPath))) return rpmRead;
  std::vector<PackageRecord> dpkg;
  // A status file that could not be read while it is the list's source keeps the list.
  if (!readDpkg(dpkg)) return servingDpkg_ ? false : rpmRead;
  if (dpkg.empty() && !servingDpkg_) return rpmRead;
  fresh = std::move(dpkg);
  if (rpmRead && !rpmEmptySaid_)
    std::fprintf(stderr, "%s | INFO  | rpm lists no packages: the packages of the dpkg status file are listed\n",
                 logTimestamp());
  rpmEmptySaid_ = rpmEmptySaid_ || rpmRead;
  servingDpkg_ = true;
  return true;
}

bool InstalledPackagesMonitor::scan(bool initial) {
  if (kind_ == kPackageManagerNone) return false;
  std::vector<std::pair<PackageRecord, EventTrigger>> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!throttle_.due()) return true;
    std::vector<PackageRecord> fresh;
    if (!(kind_ == kPackageManagerDpkg ? readDpkg(fresh) : readRpmOrDpkg(fresh))) return false;
    for (const PackageRecord& record : fresh) {
      // The first start's initial scan announces every package; later starts only fill
      // the list.
      if (initial && startedOnceBefore(settings(), kStartedOnceBeforeKey)) continue;
      auto match = packages_.begin();
      while (match != packages_.end() && match->name != record.name) ++match;
      if (match != packages_.end())
        packages_.erase(match);
      else
        events.emplace_back(record, initial ? kTriggerSeen : kTriggerAdd);
    }
    for (PackageRecord& gone : packages_) events.emplace_back(std::move(gone), kTriggerRemove);
    packages_ = std::move(fresh);
    throttle_.markScanned();
  }
  // Published once the lock is released: an Add or Remove makes the cloud client read this
  // very list back, on this thread.
  for (const auto& [record, trigger] : events) publishPackageEvent(record, trigger);
  return true;
}

bool InstalledPackagesMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool InstalledPackagesMonitor::pause() { return switchPause(paused_, true, mutex_); }

bool InstalledPackagesMonitor::getPackages(std::vector<PackageRecord>* out, bool refresh) {
  return copyList(
      out, refresh, [this] { scan(false); }, mutex_, packages_);
}

bool InstalledPackagesMonitor::getPackagesJson(nlohmann::json& out, bool refresh) {
  out = nlohmann::json::array();
  std::vector<PackageRecord> packages;
  if (!getPackages(&packages, refresh)) return false;
  for (const PackageRecord& record : packages) {
    nlohmann::json object;
    packageToJson(record, object);
    out.push_back(std::move(object));
  }
  return true;
}

bool InstalledPackagesMonitor::isWatchedPath(const std::string& path) const {
  return (kind_ == kPackageManagerDpkg || servingDpkg_) &&
         (path == systemPath(kDpkgStatusPath) || path == systemPath(kDpkgStatusWritePath));
}

void InstalledPackagesMonitor::onFileChanged(const std::string& path) {
  if (!isWatchedPath(path)) return;
  // The status file itself is read at once when the throttle allows; the file dpkg is about
  // to rename into place, and a change within the throttle, on the monitor's thread later.
  if (path == systemPath(kDpkgStatusPath) && throttle_.due()) {
    scan(false);
    return;
  }
  changePending_ = true;
  thread_.runSoon(std::max(throttle_.untilDue(),
                           path == systemPath(kDpkgStatusPath) ? std::chrono::milliseconds(0) : kRenameSettle));
}

std::string InstalledPackagesMonitor::packageManagerName() const {
  switch (kind_) {
    case kPackageManagerDpkg:
      return "DPKG";
    case kPackageManagerRpm:
      return "RPM";
    default:
      return "Unkown";
  }
}

void InstalledPackagesMonitor::packageToJson(const PackageRecord& record, nlohmann::json& out) {
  out = nlohmann::json::object();
  out["collectTime"] = currentTime(kTimeSeconds);
  out["displayName"] = record.name;
  out["key"] = record.name;
  out["displayVersion"] = record.version;
  out["description"] = record.description;
  out["architecture"] = record.architecture;
  out["publisher"] = record.maintainer;
  out["uninstallString"] = "";
  out["size"] = record.size;
  out["dependencies"] = record.dependencies;
  out["configfiles"] = record.configFiles;
}

EventDocument InstalledPackagesMonitor::packageEvent(const PackageRecord& record, EventTrigger trigger) {
  EventHeader header = monitorEventHeader(kCategoryRepository, kTypeSoftware, trigger, kEngineSystemInfo);
  // Through wide text and back: a text that is not UTF-8 arrives empty rather than as bytes
  // no JSON reader takes.
  nlohmann::json software = {{"Version", toUtf8(fromUtf8(record.version))},
                             {"Name", toUtf8(fromUtf8(record.name))},
                             {"CompanyName", toUtf8(fromUtf8(record.maintainer))},
                             {"InstallDate", 0}};
  EventDocument event = serializeEventHeader(header);
  event["From"] = nlohmann::json::object();
  event["To"] = nlohmann::json{{"Software", std::move(software)}};
  return event;
}

void InstalledPackagesMonitor::publishPackageEvent(const PackageRecord& record, EventTrigger trigger) {
  const EventDocument event = packageEvent(record, trigger);
  const bool seen = trigger == kTriggerSeen;
  if (options_.publish) {
    options_.publish(event, seen);
    return;
  }
  EventPublisher* client = publisherOr(options_.cloudClient);
  if (client != nullptr) client->publishSoftware(event, seen);
}
