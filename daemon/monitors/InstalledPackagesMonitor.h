#pragma once

#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "monitors/MonitorFrame.h"
#include "monitors/PackageReaders.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class EventPublisher;
class SettingsDatabase;

struct InstalledPackagesMonitorOptions {
  // Null: the process-wide cloud client, looked up at each event.
  EventPublisher* cloudClient = nullptr;
  // Null: the process-wide settings database (the first-start key).
  SettingsDatabase* settings = nullptr;
  // When set, events go here instead of to a cloud client (tests read them back).
  std::function<void(const EventDocument& event, bool seen)> publish;
  bool startThread = true;
  std::chrono::milliseconds sleepInterval{300000};
  std::chrono::milliseconds minimumScanInterval{10000};
};

// The software packages installed on the machine, from the dpkg status file or the rpm
// database (rpm wins where both are found and rpm lists packages: a Debian machine with the rpm
// program installed for building or inspecting rpm files has an empty rpm database, and its
// packages are those of the dpkg status file). Packages that appear and vanish become software
// events for the cloud client; the list is served to the control server, the management client
// and the cloud client's software inventory. Made paused; the service body resumes it.
class InstalledPackagesMonitor {
 public:
  static InstalledPackagesMonitor& instance();

  // Detects the package manager, runs the initial scan, notes the first start, then starts
  // the thread.
  explicit InstalledPackagesMonitor(const InstalledPackagesMonitorOptions& options = InstalledPackagesMonitorOptions());
  ~InstalledPackagesMonitor();
  InstalledPackagesMonitor(const InstalledPackagesMonitor&) = delete;
  InstalledPackagesMonitor& operator=(const InstalledPackagesMonitor&) = delete;

  PackageManagerKind detectPackageManager();
  // False when there is no package manager or its database cannot be read (the list and the
  // events stay as they were); true after a scan and when the last one is too recent.
  bool scan(bool initial);
  bool resume();
  bool pause();
  bool getPackages(std::vector<PackageRecord>* out, bool refresh);
  bool getPackagesJson(nlohmann::json& out, bool refresh);
  // A change of the dpkg status file (or of the file dpkg renames over it) is scanned at once
  // or, within the throttle or before the rename, by the thread soon after.
  void onFileChanged(const std::string& path);
  bool isWatchedPath(const std::string& path) const;
  std::string packageManagerName() const;
  void publishPackageEvent(const PackageRecord& record, EventTrigger trigger);
  // Ends the thread; the getters keep working.
  void stop();

  static void packageToJson(const PackageRecord& record, nlohmann::json& out);
  // The software event of one package, as it is handed to the cloud client.
  static EventDocument packageEvent(const PackageRecord& record, EventTrigger trigger);

  PackageManagerKind kind() const { return kind_; }
  const std::string& packageManagerPath() const { return path_; }

 private:
  // The thread's pass: the regular scan while resumed, and a change noticed earlier.
  void threadPass();
  bool readDpkg(std::vector<PackageRecord>& fresh);
  bool readRpm(std::vector<PackageRecord>& fresh);
  // The rpm database's packages or, where it has listed none since the start (an empty
  // database, or a run that failed) and dpkg's status file lists some, those. False when
  // neither gives a list.
  bool readRpmOrDpkg(std::vector<PackageRecord>& fresh);
  SettingsDatabase* settings() const;

  InstalledPackagesMonitorOptions options_;
  std::atomic<bool> paused_{true};
  ScanThrottle throttle_;
  std::vector<PackageRecord> packages_;
  PackageManagerKind kind_ = kPackageManagerNone;
  std::string path_;
  // dpkg was found beside the chosen rpm.
  bool dpkgBeside_ = false;
  // The list is dpkg's while rpm is the chosen manager, so the status file is watched.
  std::atomic<bool> servingDpkg_{false};
  // The rpm failure was logged; said again only after rpm has listed packages.
  bool rpmFailureSaid_ = false;
  // It was logged that dpkg's packages are listed because rpm's database is empty (said once).
  bool rpmEmptySaid_ = false;
  // rpm has listed packages: from then on its failures keep its list, never dpkg's.
  bool rpmListed_ = false;
  std::vector<std::pair<PackageManagerKind, std::vector<std::string>>> detectionTable_;
  std::mutex mutex_;  // the list and a scan's comparison
  std::atomic<bool> changePending_{false};
  MonitorThread thread_;
};

// "DPKG", "RPM" or "UNKNOWN".
std::string packageManagerKindName(PackageManagerKind kind);
