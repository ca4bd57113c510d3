#include "monitors/ServicesMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/AccountPath.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "monitors/AutorunEvents.h"
#include "monitors/SystemPaths.h"
#include "settings/SettingsDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;
const char* const kFirstStartKey = "Cloud.ServiceListMonitor.StartedOnceBefore";

// Who a definition file's entry belongs to (the entry itself, a link not followed): unit
// folders are root's, and a unit file or link that a user owns there names what it names with
// that user's rights only. A user's FUSE file system mounted on the entry is that user's, and
// is not asked who owns the file it shows. 0 (root) when the entry can't be looked at.
uid_t entryOwner(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  const ReachedName folder = reachSystemPath(path.substr(0, slash + 1));
  if (folder.check != NamedPath::Reached || !S_ISDIR(folder.status.st_mode)) return 0;
  struct stat entry {};
  MountServer server;
  switch (lookAtEntry(folder.fd.get(), path.c_str() + slash + 1, entry, &server)) {
    case EntryLook::Looked:
      return entry.st_uid;
    case EntryLook::UserServed:
      return server.user;
    case EntryLook::Failed:
      break;
  }
  return 0;
}

// Reads a definition file whole when it is a regular file of at most the limit. The unit
// folders hold links to the units they enable, and root's links are followed; a link a user
// made is not, and a device node (a masked unit links to /dev/null) or FIFO is never opened.
bool readDefinitionFile(const std::string& path, std::string& text) {
  struct stat facts {};
  UniqueFd file(openAsAccount(path, AccountRights::ofUser(entryOwner(path)), &facts));
  if (file.get() < 0 || facts.st_size > ServicesMonitor::kMaximumServiceFileBytes) return false;
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags != -1) fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  // One byte over the limit tells a file that grew since fstat from one that did not.
  const size_t limit = static_cast<size_t>(ServicesMonitor::kMaximumServiceFileBytes) + 1;
  text.clear();
  char buffer[65536];
  while (text.size() < limit) {
    const ssize_t got = read(file.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text.size() < limit;
}

}  // namespace

ServicesMonitor& ServicesMonitor::instance() {
  static ServicesMonitor monitor;
  return monitor;
}

ServicesMonitor::ServicesMonitor(const ServicesMonitorOptions& options)
    : options_(options), throttle_(options.minimumInterval) {
  detectInitSystem(initSystem_);
  setUnitDirectories();
  scan(true);
  markStartedOnceBefore(settings(), kFirstStartKey);
  if (options_.startThread) thread_.start("ServicesMonitor", options_.sleepInterval, [this] { threadPass(); });
}

ServicesMonitor::~ServicesMonitor() { stop(); }

void ServicesMonitor::stop() { thread_.stop(); }

SettingsDatabase* ServicesMonitor::settings() const {
  return options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
}

void ServicesMonitor::setUnitDirectories() {
  if (initSystem_ == kInitSystemSystemd)
    unitDirectories_ = {"/etc/systemd/system/", "/lib/systemd/system/"};
  else if (initSystem_ == kInitSystemClassic)
    unitDirectories_ = {"/etc/init/"};
  else
    unitDirectories_.clear();
}

bool ServicesMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool ServicesMonitor::pause() { return switchPause(paused_, true, mutex_); }

void ServicesMonitor::threadPass() {
  if (!paused_) scan(false);
}

bool ServicesMonitor::scan(bool initial) {
  if (initSystem_ == kInitSystemNone) return false;
  if (!throttle_.due()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ServiceRecord> fresh;
  for (const std::string& directory : unitDirectories_) {
    NamedPath why = NamedPath::Failed;
    MountServer server;
    UniqueFd listed(openSystemFolder(directory, &why, &server));
    std::unique_ptr<DIR, int (*)(DIR*)> folder(listed.valid() ? fdopendir(listed.get()) : nullptr, closedir);
    if (!folder) {
      if (why == NamedPath::UserServed)
        logLine("ERROR", "Faild to open services directory : %s (%s, which is never read)\n", directory.c_str(),
                userServedReason(&server).c_str());
      else
        logLine("ERROR", "Faild to open services directory : %s\n", directory.c_str());
      continue;
    }
    listed.release();
    while (const dirent* entry = readdir(folder.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = directory + name;
      if (!isServiceFile(path)) continue;
      ServiceRecord record;
      record.path = path;
      if (!parseServiceFile(path, &record)) continue;
      fresh.push_back(std::move(record));
    }
  }
  // A service is its file's path: a changed file under the same path is no event.
  if (!initial || !startedOnceBefore(settings(), kFirstStartKey))
    diffByKey(
        services_, fresh, [](const ServiceRecord& a, const ServiceRecord& b) { return a.path == b.path; },
        [&](const ServiceRecord& record, const std::vector<ServiceRecord>&) {
          publishServiceEvent(record, initial ? kTriggerSeen : kTriggerCreate);
        },
        [&](const ServiceRecord& record, const std::vector<ServiceRecord>&) {
          publishServiceEvent(record, kTriggerRemove);
        });
  services_ = std::move(fresh);
  throttle_.markScanned();
  return true;
}

bool ServicesMonitor::isServiceFile(const std::string& path) {
  if (std::find(recognisedFiles_.begin(), recognisedFiles_.end(), path) != recognisedFiles_.end()) return true;
  if (initSystem_ != kInitSystemSystemd && initSystem_ != kInitSystemClassic) return false;
  std::string text;
  if (!readDefinitionFile(path, text) || !textHasServiceLine(initSystem_, text)) return false;
  recognisedFiles_.push_back(path);
  return true;
}

bool ServicesMonitor::parseServiceFile(const std::string& path, ServiceRecord* record) const {
  if ((initSystem_ != kInitSystemSystemd && initSystem_ != kInitSystemClassic) || record == nullptr) return false;
  std::string text;
  if (!readDefinitionFile(path, text)) return false;
  return parseServiceText(initSystem_, text, *record);
}

void ServicesMonitor::forgetServiceFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find(recognisedFiles_.begin(), recognisedFiles_.end(), path);
  if (found != recognisedFiles_.end()) recognisedFiles_.erase(found);
}

bool ServicesMonitor::getServices(std::vector<ServiceRecord>* out, bool refresh) {
  return copyList(
      out, refresh, [this] { scan(false); }, mutex_, services_);
}

bool ServicesMonitor::isInUnitDirectory(const std::string& path) const {
  for (const std::string& directory : unitDirectories_)
    if (startsWith(path, directory)) return true;
  return false;
}

void ServicesMonitor::onFileChanged(const std::string& path) {
  if (!isInUnitDirectory(path)) return;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listed = std::any_of(services_.begin(), services_.end(),
                         [&](const ServiceRecord& record) { return record.path == path; });
  }
  // A new unit file is found by the next full scan, not here.
  if (!listed) return;
  forgetServiceFile(path);
  scan(false);
}

// Before the service body has made the cloud client (or after it is gone) nobody hears an
// event: the file facts, digests included, are then not gathered at all.
bool ServicesMonitor::hasListener() const { return options_.publish || processEventPublisher() != nullptr; }

void ServicesMonitor::publish(const EventDocument& event) {
  if (options_.publish) {
    options_.publish(event);
    return;
  }
  if (EventPublisher* client = processEventPublisher()) client->publishAutorun(event, false);
}

void ServicesMonitor::publishServiceEvent(const ServiceRecord& record, EventTrigger trigger) {
  if (!hasListener()) return;
  AutorunItem item;
  item.kind = kAutorunFile;
  item.identifier = record.path;
  item.commandLine = record.execStart;
  // The definition file's own facts, whether or not it is still there; of a file a user
  // owns, only what that user could read.
  const uid_t owner = entryOwner(record.path);
  if (owner == 0) {
    fillAutorunFileFacts(record.path, item.file, options_.hashFiles);
  } else {
    item.file.path = fromUtf8(record.path);
    fillNamedFileFacts(record.path, owner, item.file, options_.hashFiles);
  }
  publish(makeAutorunEvent(trigger, item));
}
