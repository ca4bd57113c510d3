#include "monitors/CronjobMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "monitors/AutorunEvents.h"
#include "monitors/SystemPaths.h"
#include "monitors/UserAndGroupMonitor.h"
#include "settings/SettingsDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;
const char* const kFirstStartKey = "Cloud.CronjobMonitor.StartedOnceBefore";

// The second directory has no closing "/": its files are named "<dir>/<user>" like the first's
// "<dir>//<user>", which is how the jobs name their files.
const char* const kCrontabDirectories[] = {"/var/spool/cron/", "/var/spool/cron/crontabs"};
const char* const kAnacronFiles[] = {"/etc/anacrontab"};

// Reads at most the table limit of an already opened file. A crontab belongs to an account
// that may write anything into it, so neither its size nor its kind is trusted: the descriptor
// was opened without blocking, and must be a regular file. A table cut short is said in a line
// of `owner`'s, who makes it so at every scan.
bool readTable(int fd, const std::string& path, std::string& text, int32_t owner) {
  struct stat facts {};
  if (fd < 0 || fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  text.clear();
  char buffer[65536];
  while (text.size() < CronjobMonitor::kMaximumTableBytes) {
    const size_t want = std::min(sizeof buffer, CronjobMonitor::kMaximumTableBytes - text.size());
    const ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    text.append(buffer, static_cast<size_t>(got));
  }
  char probe;
  if (read(fd, &probe, 1) == 1)
    logUserLine(owner, "table cut", "ERROR", "Only the first %zu bytes of %s are read\n",
                CronjobMonitor::kMaximumTableBytes, cutLogText(path).c_str());
  return true;
}

// A crontab is opened as the entry listed, never through a link put there since, nor where a
// user's FUSE file system has been mounted on it; the anacron table is the administrator's, and
// may be a link they made.
constexpr int kCrontabOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The uid of the account of that name; false when there is none.
bool accountUid(const std::string& name, uid_t& uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  uid = entry.pw_uid;
  return true;
}

// Whose rights the files a crontab names are reached with: its owner's, or, for a crontab root
// keeps on an account's behalf (some cron daemons write every crontab as root), the account's.
uid_t crontabAccount(int fd, const std::string& name) {
  struct stat facts {};
  if (fd < 0 || fstat(fd, &facts) != 0) return 0;
  if (facts.st_uid != 0) return facts.st_uid;
  uid_t uid = 0;
  return accountUid(name, uid) ? uid : 0;
}

// Who may own a crontab is the users and groups monitor's answer: one walk of the account
// database for the whole daemon (the database's cursor is process-wide).
bool monitoredHasUser(const std::string& name, bool refresh) {
  return UserAndGroupMonitor::instance().hasUser(name, refresh);
}

std::vector<std::string> monitoredInteractiveNames() {
  std::vector<UserRecord> users;
  UserAndGroupMonitor::instance().getUsers(&users, false, true);
  std::vector<std::string> names;
  for (const UserRecord& user : users) names.push_back(user.name);
  return names;
}

bool sameCrontabJob(const CronjobMonitor::CrontabJob& a, const CronjobMonitor::CrontabJob& b) {
  return a.user == b.user && a.minute == b.minute && a.hour == b.hour && a.dayOfMonth == b.dayOfMonth &&
         a.month == b.month && a.dayOfWeek == b.dayOfWeek && a.command == b.command;
}

std::string withoutClosingSlash(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

}  // namespace

CronjobMonitor& CronjobMonitor::instance() {
  static CronjobMonitor monitor;
  return monitor;
}

CronjobMonitor::CronjobMonitor(const CronjobMonitorOptions& options)
    : options_(options),
      crontabThrottle_(options.minimumInterval),
      anacronThrottle_(options.minimumInterval),
      crontabDirectories_(std::begin(kCrontabDirectories), std::end(kCrontabDirectories)),
      anacronFiles_(std::begin(kAnacronFiles), std::end(kAnacronFiles)) {
  if (!options_.accounts.hasUser) options_.accounts.hasUser = monitoredHasUser;
  if (!options_.accounts.interactiveUserNames) options_.accounts.interactiveUserNames = monitoredInteractiveNames;
  scanCrontabs(true);
  scanAnacrontab(true);
  markStartedOnceBefore(settings(), kFirstStartKey);
  if (options_.startThread) thread_.start("CronjobMonitor", options_.sleepInterval, [this] { threadPass(); });
}

CronjobMonitor::~CronjobMonitor() { stop(); }

void CronjobMonitor::stop() { thread_.stop(); }

SettingsDatabase* CronjobMonitor::settings() const {
  return options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
}

bool CronjobMonitor::hasUser(const std::string& name, bool refresh) const {
  return options_.accounts.hasUser(name, refresh);
}

bool CronjobMonitor::resume() { return switchPause(paused_, false, crontabMutex_, anacronMutex_); }

bool CronjobMonitor::pause() { return switchPause(paused_, true, crontabMutex_, anacronMutex_); }

void CronjobMonitor::threadPass() {
  if (paused_) return;
  scanAnacrontab(false);
  scanCrontabs(false);
}

bool CronjobMonitor::scanCrontabs(bool initial) {
  if (!crontabThrottle_.due()) return true;
  std::lock_guard<std::mutex> lock(crontabMutex_);
  std::vector<CrontabJob> fresh;
  for (const std::string& directory : crontabDirectories_) {
    UniqueFd listed(openSystemFolder(directory));
    std::unique_ptr<DIR, int (*)(DIR*)> folder(listed.valid() ? fdopendir(listed.get()) : nullptr, closedir);
    if (!folder) continue;
    listed.release();
    while (const dirent* entry = readdir(folder.get())) {
      // The entry type alone decides, without a stat: links, folders and entries whose
      // type the file system does not tell are no crontabs.
      if (entry->d_type != DT_REG) continue;
      const std::string name = entry->d_name;
      if (!hasUser(name, initial)) continue;
      const std::string path = directory + "/" + name;
      std::string text;
      // Opened through the folder already open, so the file read is the entry listed.
      UniqueFd file(openEntryAvoidingUserMounts(dirfd(folder.get()), name.c_str(), kCrontabOpenFlags));
      const uid_t account = crontabAccount(file.get(), name);
      if (!readTable(file.get(), path, text, static_cast<int32_t>(account))) text.clear();
      forEachTableLine(text, [&](const std::string& line) {
        CrontabJob job = parseCrontabLine(line);
        job.user = name;
        job.path = path;
        job.account = account;
        fresh.push_back(std::move(job));
      });
    }
  }
  // After the first start ever, the first scan only fills the list.
  if (!initial || !startedOnceBefore(settings(), kFirstStartKey))
    diffByKey(
        crontabJobs_, fresh, sameCrontabJob,
        [&](const CrontabJob& job, const std::vector<CrontabJob>&) {
          publishCrontabJob(job, initial ? kTriggerSeen : kTriggerCreate);
        },
        [&](const CrontabJob& job, const std::vector<CrontabJob>&) { publishCrontabJob(job, kTriggerRemove); });
  crontabJobs_ = std::move(fresh);
  crontabThrottle_.markScanned();
  return true;
}

bool CronjobMonitor::scanAnacrontab(bool initial) {
  if (!anacronThrottle_.due()) return true;
  std::lock_guard<std::mutex> lock(anacronMutex_);
  std::vector<AnacronJob> fresh;
  for (const std::string& path : anacronFiles_) {
    UniqueFd file(openReachedRegularFile(reachSystemPath(path)));
    std::string text;
    // The administrator's table, which only root writes.
    if (!readTable(file.get(), path, text, 0)) continue;
    forEachTableLine(text, [&](const std::string& line) {
      AnacronJob job;
      if (!parseAnacronLine(line, job)) return;
      job.path = path;
      fresh.push_back(std::move(job));
    });
  }
  // Only the identifier tells jobs apart: a new period or command under it is no event.
  if (!initial || !startedOnceBefore(settings(), kFirstStartKey))
    diffByKey(
        anacronJobs_, fresh, [](const AnacronJob& a, const AnacronJob& b) { return a.identifier == b.identifier; },
        [&](const AnacronJob& job, const std::vector<AnacronJob>&) {
          publishAnacronJob(job, initial ? kTriggerSeen : kTriggerCreate);
        },
        [&](const AnacronJob& job, const std::vector<AnacronJob>&) { publishAnacronJob(job, kTriggerRemove); });
  anacronJobs_ = std::move(fresh);
  anacronThrottle_.markScanned();
  return true;
}

bool CronjobMonitor::getCrontabJobs(std::vector<CrontabJob>* out, bool refresh) {
  return copyList(
      out, refresh, [this] { scanCrontabs(false); }, crontabMutex_, crontabJobs_);
}

bool CronjobMonitor::getAnacronJobs(std::vector<AnacronJob>* out, bool refresh) {
  return copyList(
      out, refresh, [this] { scanAnacrontab(false); }, anacronMutex_, anacronJobs_);
}

bool CronjobMonitor::findCrontabDirectory(const std::string& path, std::string* out) const {
  if (out == nullptr) return false;
  for (const std::string& directory : crontabDirectories_) {
    if (startsWith(path, directory)) {
      *out = directory;
      return true;
    }
  }
  return false;
}

bool CronjobMonitor::anacronFileMatches(const std::string& path) const {
  for (const std::string& file : anacronFiles_)
    if (startsWith(path, file)) return true;
  return false;
}

void CronjobMonitor::onFileChanged(const std::string& path) {
  std::string directory;
  if (findCrontabDirectory(path, &directory)) {
    const std::vector<std::string> accounts = options_.accounts.interactiveUserNames();
    // A crontab is "<directory>/<account>" for every crontab directory, whether its text
    // ends with "/" or not; the first directory is a prefix of the second, so each is tried.
    for (const std::string& account : accounts) {
      for (const std::string& candidate : crontabDirectories_) {
        const std::string folder = withoutClosingSlash(candidate);
        if (path == folder + "/" + account || path == candidate + "/" + account) {
          // Each write of one's own crontab (crontab -e, or a loop of crontab <file>) comes
          // here: the line is the account's, once a second at most with the count held back.
          uid_t uid = 0;
          logUserLine(accountUid(account, uid) ? static_cast<int32_t>(uid) : kUnknownUser, "crontab changed", "INFO ",
                      "Crontab changed for user %s\n", cutLogText(account).c_str());
          scanCrontabs(false);
          return;
        }
      }
    }
    return;
  }
  if (anacronFileMatches(path)) {
    std::fprintf(stderr, "%s | INFO  | Anacron changed\n", logTimestamp());
    scanAnacrontab(false);
  }
}

// Before the service body has made the cloud client (or after it is gone) nobody hears an
// event: the file facts, digests included, are then not gathered at all.
bool CronjobMonitor::hasListener() const { return options_.publish || processEventPublisher() != nullptr; }

void CronjobMonitor::publish(const EventDocument& event) {
  if (options_.publish) {
    options_.publish(event);
    return;
  }
  if (EventPublisher* client = processEventPublisher()) client->publishAutorun(event, false);
}

void CronjobMonitor::publishCrontabJob(const CrontabJob& job, EventTrigger trigger) {
  if (!hasListener()) return;
  AutorunItem item;
  item.kind = kAutorunCrontab;
  item.identifier = newUuidString();
  item.commandLine = job.command;
  item.crontab.userName = job.user;
  item.crontab.minute = job.minute;
  item.crontab.hour = job.hour;
  item.crontab.dayOfMonth = job.dayOfMonth;
  item.crontab.month = job.month;
  item.crontab.dayOfWeek = job.dayOfWeek;
  item.crontab.commandLine = job.command;
  // The command is the account's text: what it names is looked at with the account's rights.
  const std::string file = extractPathFromCommandLine(job.command);
  if (!file.empty()) fillNamedFileFacts(file, job.account, item.crontab.file, options_.hashFiles);
  publish(makeAutorunEvent(trigger, item));
}

void CronjobMonitor::publishAnacronJob(const AnacronJob& job, EventTrigger trigger) {
  if (!hasListener()) return;
  AutorunItem item;
  item.kind = kAutorunAnacron;
  item.identifier = newUuidString();
  item.commandLine = job.command;
  item.anacron.periodDays = job.period;
  item.anacron.delayMinutes = job.delay;
  item.anacron.jobIdentifier = job.identifier;
  item.anacron.commandLine = job.command;
  // Only a file that can be reached gives facts: one missing, or on a FUSE file system a user
  // serves, leaves them empty.
  const std::string file = extractPathFromCommandLine(job.command);
  if (!file.empty()) fillNamedFileFacts(file, 0, item.anacron.file, options_.hashFiles);
  publish(makeAutorunEvent(trigger, item));
}
