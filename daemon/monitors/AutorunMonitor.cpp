#include "monitors/AutorunMonitor.h"

#include "cloud/AutorunItem.h"
#include "cloud/EventPublisher.h"
#include "cloud/EventAssembly.h"
#include "foundation/ExecutableKinds.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "monitors/AutorunEvents.h"
#include "monitors/AutorunLineScanners.h"
#include "monitors/SystemPaths.h"
#include "monitors/UserAndGroupMonitor.h"
#include "settings/SettingsDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kFirstStartKey = "Cloud.AutorunListMonitor.StartedOnceBefore";
constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeAutorun = 6;
constexpr EventEngine kEngineAutorunScanner = 16;
constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;
constexpr EventTrigger kTriggerChange = 30;

constexpr const char* kBashPrefix = "Autorun bash ";
constexpr const char* kCommandPrefix = "Autorun command ";

// A line is kept up to this length (its "rule" travels in every event) and a file is read up
// to this size: the files are configuration, and one huge file in a home must not hold the
// monitor lock for long at every scan.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxFileBytes = 8 * 1024 * 1024;

const AutorunLocation kLocations[] = {
    {"/etc/udev/rules.d", "extracted from Linux Device manager(Udev)"},
    {"/etc/profile.d", "User Login"},
    {"/etc/profile", "User Login"},
    {"/etc/inittab", "extracted from Inittab file(in SysV init systems)"},
    {"/etc/rc0.d", "End of the system boot process"},
    {"/etc/rc1.d", "End of the system boot process"},
    {"/etc/rc2.d", "End of the system boot process"},
    {"/etc/rc3.d", "End of the system boot process"},
    {"/etc/rc4.d", "End of the system boot process"},
    {"/etc/rc5.d", "End of the system boot process"},
    {"/etc/rc6.d", "End of the system boot process"},
    {"/etc/rcS.d", "End of the system boot process"},
    {"/etc/rc.d/rc.local", "End of the system boot process"},
    {"/etc/rc.d/init.d", "End of the system boot process"},
    {"/etc/NetworkManager/dispatcher.d", "Network connectivity changes"},
    {"/etc/initramfs-tools", "Run during early boot"},
    {"/etc/X11/Xsession.d", "For Graphical Linux distributions"},
    {"/etc/X11/Xsession", "For Graphical Linux distributions"},
    {"/etc/X11/Xreset.d", "For Graphical Linux distributions"},
    {"/etc/X11/Xreset", "For Graphical Linux distributions"},
    {"/etc/X11/xinit", "For Graphical Linux distributions"},
    {"/etc/init", "Managing the boot process"},
    {"/etc/init.d", "Managing the boot process"},
    {"/etc/xdg/autostart", "Run at login in Graphical Linux distributions"},
    {"/etc/pam.d", "extracted from Pam(Pliggable Authentication Modules)"},
    {"/etc/network/if-up.d", "Network interface status changes"},
    {"/etc/network/if-down.d", "Network interface status changes"},
    {"/etc/network/if-pre-up.d", "Network interface status changes"},
    {"/etc/network/if-post-down.d", "Network interface status changes"},
    {"/etc/sysconfig/network-scripts", "Network interface status changes"},
    {"/etc/kernel/postinst.d", "Linux kernel image installation or removal"},
    {"/etc/kernel/postrm.d", "Linux kernel image installation or removal"},
    {"/etc/skel", "User Account Initialization"},
    {"/var/lib/dpkg/info", "Run from package management (dpkg) in Debian-based systems"},
    {"/etc/rsyslog.d", "extracted from system log files"},
    {"/etc/sleep.d", "Scripts that run by the power management"},
    {"/etc/power.d", "Scripts that run by the power management"},
    {"/etc/config.d", "Scripts that run by the power management"},
    {"/etc/pm/sleep.d", "Scripts that run by the power management"},
    {"/etc/pm/power.d", "Scripts that run by the power management"},
    {"/etc/pm/config.d", "Scripts that run by the power management"},
};

const AutorunLocation kUserFiles[] = {
    {".bash_profile", "User Login"},
    {".bash_login", "User Login"},
    {".profile", "User Login"},
    {".config/autostart", "Run at login in Graphical Linux distributions"},
    {".config/user-dirs.dirs", "Run at login in Graphical Linux distributions"},
    {".bashrc", "Open a new terminal session"},
    {".bash_logout", "User Logout"},
};

std::string entryKey(const std::string& commandLine, const std::string& filePath) {
  std::string key;
  key.reserve(commandLine.size() + filePath.size() + 1);
  key.append(commandLine).push_back('\0');
  key.append(filePath);
  return key;
}

// Opens the very file an O_PATH descriptor holds for reading. Reopening through /proc never
// looks the name up again, and as only regular files get here, no FIFO can block the open and
// no device is opened for its side effects.
int reopenForReading(int pathDescriptor) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathDescriptor);
  return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Calls `line` for each line of the file (a newline ends a line and is not part of it), each
// cut to kMaxLineBytes, until kMaxFileBytes have been read.
template <class OnLine>
void forEachLine(int fd, OnLine line) {
  std::string current;
  size_t total = 0;
  char buffer[16384];
  while (total < kMaxFileBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
    const char* at = buffer;
    const char* end = buffer + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* stop = newline != nullptr ? newline : end;
      const size_t room = kMaxLineBytes - current.size();
      const size_t take = std::min(room, static_cast<size_t>(stop - at));
      current.append(at, take);
      if (newline == nullptr) break;
      line(current);
      current.clear();
      at = newline + 1;
    }
  }
  if (!current.empty()) line(current);
}

}  // namespace

namespace {

// The interactive accounts are the users and groups monitor's: one walk of the account database
// for the whole daemon. An empty list means the accounts could not be read (root is always one).
bool monitoredInteractiveAccounts(std::vector<AutorunAccount>& accounts) {
  std::vector<UserRecord> users;
  accounts.clear();
  if (!UserAndGroupMonitor::instance().getUsers(&users, false, true) || users.empty()) return false;
  for (const UserRecord& user : users) accounts.push_back({user.homeDirectory, user.uid});
  return true;
}

}  // namespace

struct AutorunMonitor::Reached {
  UniqueFd fd;
  struct stat status {};
};

NamedPath AutorunMonitor::reach(const std::string& path, Reached& reached, const Walk& walk,
                                MountServer* server) const {
  ReachedName named = walk.rights == nullptr ? reachSystemPath(path, server) : reachAsAccount(path, *walk.rights);
  reached.fd = std::move(named.fd);
  reached.status = named.status;
  return named.check;
}

NamedPath AutorunMonitor::reachMember(int folder, const char* name, Reached& reached, const Walk& walk,
                                      MountServer* server) const {
  ReachedName named = walk.rights == nullptr ? reachSystemMember(folder, name, server)
                                             : reachMemberAsAccount(folder, name, *walk.rights);
  reached.fd = std::move(named.fd);
  reached.status = named.status;
  return named.check;
}

void AutorunMonitor::logUserServed(const std::string& path, const MountServer* server, const Walk& walk) const {
  // A user can make as many such mounts in their home as they like: the lines are theirs, and
  // bounded as theirs.
  const int32_t user = walk.account >= 0                    ? static_cast<int32_t>(walk.account)
                       : server != nullptr && server->known ? static_cast<int32_t>(server->user)
                                                            : kUnknownUser;
  logUserLine(user, "autorun user-served", "ERROR", "Cannot stat file: %s (%s, which is never read)\n",
              cutLogText(systemPath(path)).c_str(), userServedReason(server).c_str());
}

AutorunMonitor& AutorunMonitor::instance() {
  static AutorunMonitor monitor;
  return monitor;
}

AutorunMonitor::AutorunMonitor(const AutorunMonitorOptions& options) : options_(options) {
  if (!options_.accounts) options_.accounts = monitoredInteractiveAccounts;
  locations_.assign(std::begin(kLocations), std::end(kLocations));
  userFiles_.assign(std::begin(kUserFiles), std::end(kUserFiles));
  paused_ = false;
  scan(true);
  markStartedOnceBefore(options_.settings != nullptr ? options_.settings : SettingsDatabase::instance(),
                        kFirstStartKey);
  if (options_.startThread) thread_.start("AutorunMonitor", options_.interval, [this] { threadPass(); });
}

AutorunMonitor::~AutorunMonitor() { stop(); }

void AutorunMonitor::stop() { thread_.stop(); }

bool AutorunMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool AutorunMonitor::pause() { return switchPause(paused_, true, mutex_); }

void AutorunMonitor::threadPass() {
  if (!paused_) scan(false);
}

void AutorunMonitor::prepareScan() {
  foundEntries_.clear();
  unmatched_.clear();
  unmatchedCommands_.clear();
  matched_.assign(currentEntries_.size(), false);
  for (size_t i = 0; i < currentEntries_.size(); ++i) {
    const AutorunEntry& entry = currentEntries_[i];
    unmatched_[entryKey(entry.commandLine, entry.filePath)].indices.push_back(i);
    ++unmatchedCommands_[entry.commandLine];
  }
  SettingsDatabase* settings = options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
  startedBefore_ = startedOnceBefore(settings, kFirstStartKey);

  // One look at the accounts serves the whole scan: the per-user test runs for every file of
  // every location, and the list is the same for all of them.
  std::vector<AutorunAccount> accounts;
  accountsKnown_ = options_.accounts(accounts);
  if (!accountsKnown_) {
    std::fprintf(stderr, "%s | ERROR | Failed to get users.\n", logTimestamp());
    accounts.clear();
  }
  userFilePaths_.clear();
  userLocations_.clear();
  userLocationAccounts_.clear();
  userLocationRights_.clear();
  for (const AutorunAccount& account : accounts) {
    const AccountRights rights = AccountRights::ofUser(account.uid);
    for (const AutorunLocation& row : userFiles_) {
      userLocationRights_.push_back(rights);
      std::string path = account.homeDirectory + "/" + row.path;
      userFilePaths_.insert(path);
      userLocations_.push_back({std::move(path), row.description});
      userLocationAccounts_.push_back(account.uid);
    }
  }
}

bool AutorunMonitor::scan(bool initial) {
  std::lock_guard<std::mutex> lock(mutex_);
  prepareScan();
  for (const AutorunLocation& location : locations_) {
    Walk walk{&location.description, initial, -1, {}};
    scanLocation(location.path, walk);
  }
  for (size_t i = 0; i < userLocations_.size(); ++i) {
    Walk walk{&userLocations_[i].description, initial, userLocationAccounts_[i], {}, &userLocationRights_[i]};
    scanLocation(userLocations_[i].path, walk);
  }
  for (size_t i = 0; i < currentEntries_.size(); ++i)
    if (!matched_[i]) publishEntry(currentEntries_[i], kTriggerRemove);
  currentEntries_ = foundEntries_;
  unmatched_.clear();
  unmatchedCommands_.clear();
  matched_.clear();
  return true;
}

void AutorunMonitor::scanLocation(const std::string& path, Walk& walk) {
  Reached location;
  MountServer server;
  const NamedPath check = reach(path, location, walk, &server);
  // A location that is not there, or can't be read, goes without a word; one a user's FUSE file
  // system hides is named, or the missing entries would be unexplained.
  if (check == NamedPath::UserServed) logUserServed(path, &server, walk);
  if (check != NamedPath::Reached) return;
  if (S_ISDIR(location.status.st_mode)) {
    // A home's folder that the account cannot list is not listed for it.
    if (walk.rights != nullptr && !walk.rights->may(location.status, 5)) return;
    scanDirectory(location.fd.get(), path, 0, walk);
    return;
  }
  if (S_ISREG(location.status.st_mode) && isAutorunFile(path, &location, walk))
    recordEntry({path, *walk.description, path, nlohmann::json::object()}, walk);
}

void AutorunMonitor::scanDirectory(int directory, const std::string& path, int depth, Walk& walk) {
  UniqueFd opened(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!opened.valid() || ::fstat(opened.get(), &status) != 0) return;
  // Links are followed, so a folder can be met again through one: each is walked once, which
  // also ends every loop.
  if (!walk.visited.insert({status.st_dev, status.st_ino}).second) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened.get()), ::closedir);
  if (!listing) return;
  opened.release();
  const int listed = ::dirfd(listing.get());
  while (const dirent* member = ::readdir(listing.get())) {
    const char* name = member->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child = path + "/" + name;
    Reached reached;
    MountServer server;
    const NamedPath check = reachMember(listed, name, reached, walk, &server);
    // A user's link in a home, or what the account can't reach, is not the account's to
    // name: passed over without a word, as a user could fill the log with them.
    if (check == NamedPath::ForeignLink || check == NamedPath::NotPermitted) continue;
    if (check == NamedPath::UserServed) {
      logUserServed(child, &server, walk);
      continue;
    }
    if (check != NamedPath::Reached) {
      logLine("ERROR", "Cannot stat file: %s\n", systemPath(child).c_str());
      continue;
    }
    if (S_ISDIR(reached.status.st_mode)) {
      if (depth + 1 > kMaxDepth) {
        logLine("ERROR", "Autorun folder too deep, not walked: %s\n", systemPath(child).c_str());
        continue;
      }
      if (walk.rights == nullptr || walk.rights->may(reached.status, 5))
        scanDirectory(reached.fd.get(), child, depth + 1, walk);
      continue;
    }
    if (startsWith(child, "/etc/udev/rules.d/"))
      scanUdevRules(child, reached, walk);
    else if (startsWith(child, "/etc/pam.d/") || startsWith(child, "/etc/inittab/") ||
             startsWith(child, "/etc/rsyslog.d/") || endsWith(child, ".desktop"))
      scanPathReferences(child, reached, walk);
    else if (isAutorunFile(child, &reached, walk))
      recordEntry({child, *walk.description, child, nlohmann::json::object()}, walk);
  }
}

int AutorunMonitor::contentDescriptor(const Reached& reached, const Walk& walk) const {
  if (walk.rights != nullptr) {
    ReachedName name;
    name.fd.reset(::fcntl(reached.fd.get(), F_DUPFD_CLOEXEC, 0));
    name.status = reached.status;
    name.check = name.fd.valid() ? NamedPath::Reached : NamedPath::Failed;
    return openReachedForReading(name, *walk.rights);
  }
  if (!reached.fd.valid() || !S_ISREG(reached.status.st_mode)) return -1;
  return reopenForReading(reached.fd.get());
}

void AutorunMonitor::scanUdevRules(const std::string& file, const Reached& reached, Walk& walk) {
  UniqueFd content(contentDescriptor(reached, walk));
  if (!content.valid()) return;
  forEachLine(content.get(), [&](const std::string& line) {
    const std::string_view command = udevRunCommand(line);
    if (command.empty()) return;
    std::string commandLine(command);
    const char* prefix = isAutorunFile(commandLine, nullptr, walk) ? kBashPrefix : kCommandPrefix;
    recordEntry({std::move(commandLine), prefix + *walk.description, file, nlohmann::json{{"rule", line}}}, walk);
  });
}

void AutorunMonitor::scanPathReferences(const std::string& file, const Reached& reached, Walk& walk) {
  UniqueFd content(contentDescriptor(reached, walk));
  if (!content.valid()) return;
  forEachLine(content.get(), [&](const std::string& line) {
    for (std::string_view match : pathReferences(line)) {
      if (!match.empty() && match.back() == '"') match.remove_suffix(1);
      std::string token(match);
      const char* prefix = nullptr;
      if (isAutorunFile(token, nullptr, walk)) {
        prefix = kBashPrefix;
      } else {
        Reached named;
        if (reach(token, named, walk) == NamedPath::Reached &&
            (named.status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
          prefix = kCommandPrefix;
      }
      if (prefix != nullptr)
        recordEntry({std::move(token), prefix + *walk.description, file, nlohmann::json{{"rule", line}}}, walk);
    }
  });
}

bool AutorunMonitor::isAutorunFile(const std::string& path, const Reached* reached, const Walk& walk) {
  if (unmatchedCommands_.count(path) != 0) return true;
  if (accountsKnown_ && userFilePaths_.count(path) != 0) return true;
  Reached named;
  if (reached == nullptr) {
    // A path named on a line: reached the same way as a walked name, so only a regular
    // file is ever opened.
    if (reach(path, named, walk) != NamedPath::Reached) return false;
    reached = &named;
  }
  if ((reached->status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  UniqueFd content(contentDescriptor(*reached, walk));
  return content.valid() && hasExecuteBitsFd(content.get()) && isScriptFileFd(content.get());
}

void AutorunMonitor::recordEntry(AutorunEntry entry, const Walk& walk) {
  foundEntries_.push_back(entry);
  checkEntry(foundEntries_.back(), walk.initial);
}

void AutorunMonitor::checkEntry(const AutorunEntry& entry, bool initial) {
  if (initial && startedBefore_) return;
  auto found = unmatched_.find(entryKey(entry.commandLine, entry.filePath));
  if (found != unmatched_.end() && found->second.next < found->second.indices.size()) {
    const size_t index = found->second.indices[found->second.next++];
    matched_[index] = true;
    auto command = unmatchedCommands_.find(currentEntries_[index].commandLine);
    if (command != unmatchedCommands_.end() && --command->second == 0) unmatchedCommands_.erase(command);
    return;
  }
  publishEntry(entry, initial ? kTriggerSeen : kTriggerCreate);
}

void AutorunMonitor::publishEntry(const AutorunEntry& entry, int32_t code) {
  std::function<void(const nlohmann::json&, bool)> publish = options_.publish;
  if (!publish) {
    EventPublisher* client = processEventPublisher();
    // Before the service body made the cloud client, or after it went, nothing is sent.
    if (client == nullptr) return;
    publish = [client](const nlohmann::json& event, bool repository) { client->publishAutorun(event, repository); };
  }

  EventHeader header = monitorEventHeader(kCategoryRepository, kTypeAutorun, code, kEngineAutorunScanner);

  AutorunItem item;
  item.kind = kAutorunFile;
  item.identifier = entry.filePath;
  item.commandLine = entry.commandLine;
  FileDetails& file = item.file;
  file.path = fromUtf8(entry.filePath);
  file.kind = kFileKindNone;
  int64_t account = -1;
  for (size_t i = 0; i < userLocations_.size(); ++i) {
    const std::string& location = userLocations_[i].path;
    if (entry.filePath == location ||
        (startsWith(entry.filePath, location) && entry.filePath[location.size()] == '/')) {
      account = userLocationAccounts_[i];
      break;
    }
  }
  if (account >= 0) {
    // A file in a home gives its facts only when its account could read it itself, and
    // they are those of the very file opened, never of one behind a user's link.
    const AccountRights rights = AccountRights::ofUser(static_cast<uid_t>(account));
    const ReachedName reached = reachAsAccount(entry.filePath, rights);
    UniqueFd content(openReachedForReading(reached, rights));
    fillFactsOfOpenFile(entry.filePath, content.get(), reached.status, file, options_.hashFiles);
  } else {
    // A system location's file: the very file reached once, links followed, never on a FUSE
    // file system a user serves (whose file keeps only its path).
    fillAutorunFileFacts(entry.filePath, file, options_.hashFiles);
  }

  const nlohmann::json event =
      EventAssembly::makeEvent(header, nlohmann::json::object(),
                               EventAssembly::wrapped("Autorun", serializeCronJob(item)), nlohmann::json::object());
  publish(event, code == kTriggerSeen);
}

void AutorunMonitor::onFileChanged(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AutorunEntry& entry : currentEntries_) {
    if (entry.commandLine == path) {
      publishEntry(entry, kTriggerChange);
      return;
    }
  }
}

bool AutorunMonitor::getAutoruns(std::vector<AutorunEntry>* output, bool refresh) {
  return copyList(
      output, refresh, [this] { scan(false); }, mutex_, currentEntries_);
}

bool AutorunMonitor::getAutorunsJson(nlohmann::json& output, bool refresh) {
  output = nlohmann::json::array();
  if (refresh) scan(false);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AutorunEntry& entry : currentEntries_) output.push_back(autorunEntryToJson(entry));
  return true;
}

nlohmann::json autorunEntryToJson(const AutorunEntry& entry) {
  std::string rule;
  if (entry.details.is_object()) {
    const auto found = entry.details.find("rule");
    if (found != entry.details.end() && found->is_string()) rule = found->get<std::string>();
  }
  return nlohmann::json{
      {"type", "Autorun"},          {"commandLine", entry.commandLine},     {"description", entry.description},
      {"filePath", entry.filePath}, {"fileName", baseName(entry.filePath)}, {"rule", rule}};
}
