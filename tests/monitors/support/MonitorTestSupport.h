#pragma once

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "settings/SettingsDatabase.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A child process that sleeps until ended; `name` becomes its process name through exec -a.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& name = "sleep", const char* seconds = "600") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("bash", "bash", "-c", ("exec -a '" + name + "' sleep " + seconds).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SleepingChild() { end(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until the exec has happened (the exe link names sleep).
  bool waitExec() const {
    for (int i = 0; i < 500; ++i) {
      char target[256] = {};
      const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).find("sleep") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A private data directory with its own settings database, GUID table and a cloud client
// whose threads do not run, so the events it is handed stay in its queue to be read back.
class MonitorWorld {
 public:
  MonitorWorld() {
    SqliteEasy::initialize(false);
    settings.open(dir.file("vexo_001.dat"));
    guids = std::make_unique<ProcessGuidTable>(dir.file("processGuids"), &settings);
    CloudClientOptions options;
    options.startThreads = false;
    cloud = std::make_unique<CloudClient>(fromUtf8(dir.file("vexo_007_03.dat")), false, fromUtf8(dir.path() + "/"),
                                          CloudCallbacks(), options);
  }

  ProcessesMonitorOptions options(bool thread = false) {
    ProcessesMonitorOptions o;
    o.cloudClient = cloud.get();
    o.guids = guids.get();
    o.startThread = thread;
    o.hashExecutables = false;
    return o;
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const std::string& text : CloudClientTestPeer::queuedEventTexts(*cloud))
      out.push_back(nlohmann::json::parse(text));
    return out;
  }
  size_t eventCount() { return CloudClientTestPeer::queuedEventTexts(*cloud).size(); }

  // A new table on the same file and settings: the daemon started again.
  void restartGuids() { guids = std::make_unique<ProcessGuidTable>(dir.file("processGuids"), &settings); }

  TempDir dir;
  // On the heap: the locks of a database on the stack never end (std::shared_mutex leaves its
  // lock as it is), so the thread checker took those of a later test's database, at the same
  // address, for the old ones and reported their lock order.
  std::unique_ptr<SettingsDatabase> settingsOwner = std::make_unique<SettingsDatabase>();
  SettingsDatabase& settings = *settingsOwner;
  std::unique_ptr<ProcessGuidTable> guids;
  std::unique_ptr<CloudClient> cloud;
};

inline int64_t eventPid(const nlohmann::json& event) { return event["From"]["Process"]["PID"].get<int64_t>(); }
