#pragma once

#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "foundation/FileHelpers.h"
#include "monitors/MonitorFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class SettingsDatabase;

// One service definition file. A field that several lines feed holds their values joined
// with "\n"; every text is taken byte for byte from the file.
struct ServiceRecord {
  std::string path;
  std::string description;
  std::string execStart;
  std::string execStop;
  std::string execStartPre;
  std::string execStartPost;
  std::string execStopPre;
  std::string execStopPost;
};

struct ServicesMonitorOptions {
  // Null: the process-wide settings database (the first-start key).
  SettingsDatabase* settings = nullptr;
  // Empty: the process-wide cloud client's publishAutorun, as an "Event".
  std::function<void(const EventDocument&)> publish;
  bool startThread = true;
  // Digests of each definition file through the file hash cache.
  bool hashFiles = true;
  std::chrono::milliseconds minimumInterval{10000};
  std::chrono::milliseconds sleepInterval{30000};
};

// The services defined on the machine: the systemd units with a service section, or the
// upstart jobs, as the init system of process 1 says. Every service that comes or goes becomes
// an Autorun event; the list is served to the control server.
class ServicesMonitor {
 public:
  // Larger files are not tested for a service section, nor read.
  static constexpr int64_t kMaximumServiceFileBytes = 1 << 20;

  static ServicesMonitor& instance();

  // Finds the init system and its unit directories, runs the first scan, writes the
  // first-start key, then starts the thread.
  explicit ServicesMonitor(const ServicesMonitorOptions& options = ServicesMonitorOptions());
  ~ServicesMonitor();
  ServicesMonitor(const ServicesMonitor&) = delete;
  ServicesMonitor& operator=(const ServicesMonitor&) = delete;

  void setUnitDirectories();
  bool resume();
  bool pause();
  // False when no init system was recognised; true otherwise, also when throttled.
  bool scan(bool initial);
  bool getServices(std::vector<ServiceRecord>* out, bool refresh);
  void onFileChanged(const std::string& path);
  bool isInUnitDirectory(const std::string& path) const;
  // Called under the monitor lock, during a scan.
  bool isServiceFile(const std::string& path);
  bool parseServiceFile(const std::string& path, ServiceRecord* record) const;
  void forgetServiceFile(const std::string& path);
  void publishServiceEvent(const ServiceRecord& record, EventTrigger trigger);
  // Ends the thread; the monitor stays usable through its getters.
  void stop();

  InitSystem initSystem() const { return initSystem_; }
  const std::vector<std::string>& unitDirectories() const { return unitDirectories_; }

  // The readers of the two definition formats, free of any file or lock.
  static bool textHasServiceLine(InitSystem kind, const std::string& text);
  // Fills the record's texts; true when it has a description or a start command.
  static bool parseServiceText(InitSystem kind, const std::string& text, ServiceRecord& record);

 private:
  void threadPass();
  bool hasListener() const;
  void publish(const EventDocument& event);
  SettingsDatabase* settings() const;

  ServicesMonitorOptions options_;
  InitSystem initSystem_ = kInitSystemNone;
  std::vector<std::string> unitDirectories_;
  std::atomic<bool> paused_{true};
  std::mutex mutex_;  // the list, the recognised files, `paused_` and a whole scan
  std::vector<ServiceRecord> services_;
  std::vector<std::string> recognisedFiles_;
  ScanThrottle throttle_;
  MonitorThread thread_;
};
