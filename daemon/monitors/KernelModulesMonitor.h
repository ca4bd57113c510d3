#pragma once

#include "cloud/EventHeader.h"
#include "cloud/EventRecords.h"
#include "monitors/MonitorFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class EventPublisher;
class SettingsDatabase;

// One line of the kernel's module list.
struct KernelModuleRecord {
  std::string name;
  uint32_t size = 0;
  int32_t useCount = 0;
  std::set<std::string> users;  // the modules using this one, byte order
  std::string state;
  uint64_t address = 0;
  int64_t scanTime = 0;  // wall-clock seconds at which the line was read
};

// Reads one line of "/proc/modules" ("name size uses users, state address [taints]") into the
// record; scanTime is left as it was. A number that does not parse is 0, a field that is
// missing stays empty. False for a line without a name.
bool parseKernelModuleLine(const std::string& line, KernelModuleRecord& record);

struct KernelModulesMonitorOptions {
  // Null: the process-wide cloud client, looked up at each batch.
  EventPublisher* cloudClient = nullptr;
  // Null: the process-wide settings database.
  SettingsDatabase* settings = nullptr;
  // Takes each batch in place of the cloud client when set.
  std::function<void(const EventHeader&, const ProcessInfo&, const std::vector<std::pair<std::wstring, int64_t>>&)>
      publish;
  bool startThread = true;
  std::chrono::milliseconds minimumInterval{10000};
  std::chrono::milliseconds sleepInterval{30000};
};

// The loaded kernel modules as "/proc/modules" lists them (read through the system root).
// Modules that come or go are sent to the cloud client in two batches per scan, loads first.
class KernelModulesMonitor {
 public:
  static KernelModulesMonitor& instance();

  explicit KernelModulesMonitor(const KernelModulesMonitorOptions& options = KernelModulesMonitorOptions());
  ~KernelModulesMonitor();
  KernelModulesMonitor(const KernelModulesMonitor&) = delete;
  KernelModulesMonitor& operator=(const KernelModulesMonitor&) = delete;

  bool resume();
  bool pause();
  // False when the list cannot be read; the list then stays and nothing is sent.
  bool scan(bool initial);
  bool getModules(std::vector<KernelModuleRecord>* output, bool refresh);
  void onFileChanged(const std::string& path);
  bool isWatchedPath(const std::string& path) const { return path == modulesPath_; }
  void publishModuleEvents(const std::vector<KernelModuleRecord>& modules, int32_t code);

  // Ends the thread; the monitor stays usable through its getters.
  void stop();

 private:
  void threadPass();
  SettingsDatabase* settings() const;

  KernelModulesMonitorOptions options_;
  std::atomic<bool> paused_{true};
  std::mutex mutex_;  // the list and a whole scan, both batches included
  std::vector<KernelModuleRecord> modules_;
  ScanThrottle throttle_;
  MonitorThread thread_;
  const std::string modulesPath_ = "/proc/modules";
};
