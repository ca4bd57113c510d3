#pragma once

#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "monitors/MonitorFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

class SettingsDatabase;

// Who may own a crontab. Both questions are the users and groups monitor's.
struct CronAccounts {
  // Whether an account of exactly this name exists (every account counts); `refresh` asks
  // for a fresh reading first.
  std::function<bool(const std::string& name, bool refresh)> hasUser;
  // The names of the accounts that pass the interactive-account filter, in list order, read
  // afresh.
  std::function<std::vector<std::string>()> interactiveUserNames;
};

struct CronjobMonitorOptions {
  // Null: the process-wide settings database (the first-start key).
  SettingsDatabase* settings = nullptr;
  // Empty: the process-wide cloud client's publishAutorun, as an "Event".
  std::function<void(const EventDocument&)> publish;
  // Empty members: the users and groups monitor.
  CronAccounts accounts;
  bool startThread = true;
  // Digests of each command's file through the file hash cache.
  bool hashFiles = true;
  std::chrono::milliseconds minimumInterval{10000};  // per list
  std::chrono::milliseconds sleepInterval{30000};
};

// The scheduled jobs of the machine: the crontab lines of every account, read from the per-user
// crontab files, and the jobs of the anacron table. Every job that comes or goes becomes an
// Autorun event; both lists are served to the control server.
class CronjobMonitor {
 public:
  // One line of a user's crontab file. A time field holds -1 for "*", otherwise the strict
  // integer reading of its token (0 for ranges, steps, lists and names).
  struct CrontabJob {
    std::string user;
    int32_t minute = 0;
    int32_t hour = 0;
    int32_t dayOfMonth = 0;
    int32_t month = 0;
    int32_t dayOfWeek = 0;
    std::string command;  // the rest of the line after the fifth field, blanks included
    std::string path;     // the directory text, "/" and the file name
    // Whose rights the file the command names is reached with (0: root's).
    uid_t account = 0;
  };
  // One job line of an anacron table.
  struct AnacronJob {
    int32_t period = 0;  // days; 30 for "@monthly"
    int32_t delay = 0;   // minutes
    std::string identifier;
    std::string command;  // each token after the third, preceded by one blank
    std::string path;
  };

  // Largest part of a crontab or anacron file that is read; the rest is ignored.
  static constexpr size_t kMaximumTableBytes = 1u << 20;

  static CronjobMonitor& instance();

  // Runs both first scans, writes the first-start key, then starts the thread.
  explicit CronjobMonitor(const CronjobMonitorOptions& options = CronjobMonitorOptions());
  ~CronjobMonitor();
  CronjobMonitor(const CronjobMonitor&) = delete;
  CronjobMonitor& operator=(const CronjobMonitor&) = delete;

  bool resume();
  bool pause();
  bool scanCrontabs(bool initial);
  bool scanAnacrontab(bool initial);
  bool getCrontabJobs(std::vector<CrontabJob>* out, bool refresh);
  bool getAnacronJobs(std::vector<AnacronJob>* out, bool refresh);
  void onFileChanged(const std::string& path);
  bool findCrontabDirectory(const std::string& path, std::string* out) const;
  bool anacronFileMatches(const std::string& path) const;
  void publishCrontabJob(const CrontabJob& job, EventTrigger trigger);
  void publishAnacronJob(const AnacronJob& job, EventTrigger trigger);
  // Ends the thread; the monitor stays usable through its getters.
  void stop();

  // The readers of the two table formats, free of any file or lock.
  static CrontabJob parseCrontabLine(const std::string& line);
  // False for a line that is no job (fewer than four tokens, or an assignment).
  static bool parseAnacronLine(const std::string& line, AnacronJob& job);
  // Calls `onLine` for every line of `text` that is neither empty nor a comment.
  static void forEachTableLine(const std::string& text, const std::function<void(const std::string&)>& onLine);

 private:
  void threadPass();
  bool hasListener() const;
  void publish(const EventDocument& event);
  SettingsDatabase* settings() const;
  bool hasUser(const std::string& name, bool refresh) const;

  CronjobMonitorOptions options_;
  std::atomic<bool> paused_{true};
  ScanThrottle crontabThrottle_;
  ScanThrottle anacronThrottle_;
  std::mutex crontabMutex_;  // the crontab list and a whole crontab scan; taken first
  std::mutex anacronMutex_;  // the anacron list and a whole anacron scan
  std::vector<CrontabJob> crontabJobs_;
  std::vector<AnacronJob> anacronJobs_;
  std::vector<std::string> crontabDirectories_;
  std::vector<std::string> anacronFiles_;
  MonitorThread thread_;
};
