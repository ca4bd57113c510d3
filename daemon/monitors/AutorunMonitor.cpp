/*
 * Walks a table of system autostart locations and a second table inside each interactive account's
 * home, and publishes the differences from the previous walk as events. The constructor makes the
 * first walk before the timer thread starts; later walks come from that thread or from a listing
 * that asks for a refresh. prepareScan indexes the previous list, checkEntry ticks off what is
 * found again and reports what is new, and walkPass reports the rest as removed and swaps the
 * lists. passMutex_ admits one walk at a time, while listMutex_ guards the finished list, so
 * listings need not wait for file reads.
 */
#include "monitors/AutorunMonitor.h"

#include "cloud/AutorunItem.h"
#include "cloud/EventPublisher.h"
#include "cloud/EventAssembly.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "monitors/AutorunEvents.h"
#include "monitors/UserAndGroupMonitor.h"
#include "settings/SettingsDatabase.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr const char* kFirstStartKey = "Cloud.AutorunListMonitor.StartedOnceBefore";
constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeAutorun = 6;
constexpr EventEngine kEngineAutorunScanner = 16;
constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;
constexpr EventTrigger kTriggerChange = 30;

// Absolute paths, walked in this order without an account. A row may name a folder or a single
// file, as "/etc/profile.d" and "/etc/profile" do.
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

// Relative to a home directory: prepareScan joins each row to every account's home, so "/root" and
// ".bashrc" give "/root/.bashrc".
const AutorunLocation kUserFiles[] = {
    {".bash_profile", "User Login"},
    {".bash_login", "User Login"},
    {".profile", "User Login"},
    {".config/autostart", "Run at login in Graphical Linux distributions"},
    {".config/user-dirs.dirs", "Run at login in Graphical Linux distributions"},
    {".bashrc", "Open a new terminal session"},
    {".bash_logout", "User Logout"},
};

// The zero byte keeps the two parts apart: without it, command "ab" in file "c" and command "a" in
// file "bc" would share the key "abc". A path cannot contain that byte, so the last one in the key
// is always the separator.
std::string entryKey(const std::string& commandLine, const std::string& filePath) {
  std::string key;
  key.reserve(commandLine.size() + filePath.size() + 1);
  key.append(commandLine).push_back('\0');
  key.append(filePath);
  return key;
}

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

AutorunMonitor& AutorunMonitor::instance() {
  static AutorunMonitor monitor;
  return monitor;
}

// The order matters. The account source must be set before the scan calls it, the first-start mark
// is written only after the scan has read it, and the thread starts last, so no timed pass meets a
// half-built monitor.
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

// The thread's callback holds `this`, so the thread is stopped before the members go.
AutorunMonitor::~AutorunMonitor() { stop(); }

void AutorunMonitor::stop() { thread_.stop(); }

bool AutorunMonitor::resume() { return switchPause(paused_, false, listMutex_); }

bool AutorunMonitor::pause() { return switchPause(paused_, true, listMutex_); }

// Only the timed pass heeds the pause; a listing that asks for a refresh still walks.
void AutorunMonitor::threadPass() {
  if (!paused_) scan(false);
}

// Runs at the start of each pass with passMutex_ held. It rebuilds all per-pass state from the
// list of the last finished pass, so nothing carries over from an earlier walk.
void AutorunMonitor::prepareScan() {
  foundEntries_.clear();
  unmatched_.clear();
  unmatchedCommands_.clear();
  // Parallel to currentEntries_: a flag still false at the end of the walk means that the entry
  // has gone.
  matched_.assign(currentEntries_.size(), false);
  for (size_t i = 0; i < currentEntries_.size(); ++i) {
    const AutorunEntry& entry = currentEntries_[i];
    // Equal entries share one key and queue up their positions. Two identical ones at 3 and 7 give
    // the indices {3, 7}, which checkEntry hands out one by one.
    unmatched_[entryKey(entry.commandLine, entry.filePath)].indices.push_back(i);
    ++unmatchedCommands_[entry.commandLine];
  }
  SettingsDatabase* settings = options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
  startedBefore_ = startedOnceBefore(settings, kFirstStartKey);
  passCutShort_ = false;

  // One look at the accounts serves the whole scan: the per-user test runs for every file of
  // every location, and the list is the same for all of them.
  std::vector<AutorunAccount> accounts;
  // On failure the list is emptied, even if partly filled, so this pass walks no home;
  // accountsKnown_ keeps the outcome for the rest of the pass.
  accountsKnown_ = options_.accounts(accounts);
  if (!accountsKnown_) {
    std::fprintf(stderr, "%s | ERROR | Failed to get users.\n", logTimestamp());
    accounts.clear();
  }
  userFilePaths_.clear();
  userLocations_.clear();
  userLocationAccounts_.clear();
  accounts_.clear();
  for (const AutorunAccount& account : accounts) {
    // Held by pointer, so that an AccountPass stays at its address while accounts_ grows; walks
    // and publishEntry use the plain pointer until the pass ends.
    auto pass = std::make_unique<AccountPass>();
    pass->uid = account.uid;
    pass->rights = AccountRights::ofUser(account.uid);
    accounts_.push_back(std::move(pass));
    for (const AutorunLocation& row : userFiles_) {
      std::string path = account.homeDirectory + "/" + row.path;
      userFilePaths_.insert(path);
      userLocations_.push_back({std::move(path), row.description});
      // Parallel to userLocations_, giving the account's position in accounts_. With two accounts
      // and the seven rows of kUserFiles, locations 0 to 6 map to account 0 and 7 to 13 to account
      // 1.
      userLocationAccounts_.push_back(accounts_.size() - 1);
    }
  }
}

// A negative uid marks an entry of a system location, which has no account. Null also comes back
// when the account is not among this pass's, and publishEntry then works out the rights from the
// entry's uid.
AutorunMonitor::AccountPass* AutorunMonitor::accountPassOf(int64_t uid) {
  if (uid < 0) return nullptr;
  for (const std::unique_ptr<AccountPass>& account : accounts_)
    if (account->uid == static_cast<uid_t>(uid)) return account.get();
  return nullptr;
}

bool AutorunMonitor::scan(bool initial) {
  std::lock_guard<std::mutex> pass(passMutex_);
  walkPass(initial);
  return true;
}

// The caller must hold passMutex_. That is also why currentEntries_ can be read here without
// listMutex_: it is replaced only in this function.
void AutorunMonitor::walkPass(bool initial) {
  prepareScan();
  for (const AutorunLocation& location : locations_) {
    Walk walk(location, initial, nullptr);
    scanLocation(location.path, walk);
    logLeftOut(walk);
  }
  for (size_t i = 0; i < userLocations_.size(); ++i) {
    Walk walk(userLocations_[i], initial, accounts_[userLocationAccounts_[i]].get());
    scanLocation(userLocations_[i].path, walk);
    logLeftOut(walk);
  }
  // Removals can be told only after every location has been walked, and must be published before
  // the swap, while matched_ still lines up with currentEntries_ and the account passes exist.
  for (size_t i = 0; i < currentEntries_.size(); ++i)
    if (!matched_[i]) publishEntry(currentEntries_[i], kTriggerRemove, accountPassOf(currentEntries_[i].account));
  {
    // Only the swap is made under the lock the listings take: what the pass found is theirs
    // from here on.
    std::lock_guard<std::mutex> lock(listMutex_);
    currentEntries_.swap(foundEntries_);
  }
  // After the swap this holds the previous list, which is no longer needed. Clearing accounts_
  // ends every AccountPass pointer handed out during the pass.
  foundEntries_.clear();
  unmatched_.clear();
  unmatchedCommands_.clear();
  matched_.clear();
  accounts_.clear();
}

void AutorunMonitor::checkEntry(const AutorunEntry& entry, Walk& walk) {
  // On a first walk after an earlier start of the monitor, what is found serves as the baseline
  // and raises no event.
  if (walk.initial && startedBefore_) return;
  auto found = unmatched_.find(entryKey(entry.commandLine, entry.filePath));
  // Each find uses up one old entry with the same key. If the last pass had two and this one finds
  // three, the first two are matched and the third is published as new.
  if (found != unmatched_.end() && found->second.next < found->second.indices.size()) {
    const size_t index = found->second.indices[found->second.next++];
    matched_[index] = true;
    auto command = unmatchedCommands_.find(currentEntries_[index].commandLine);
    // A command line stays in the map only while some old entry with it is unmatched. Of two
    // entries sharing one, the first match lowers the count to 1 and the second erases it.
    if (command != unmatchedCommands_.end() && --command->second == 0) unmatchedCommands_.erase(command);
    return;
  }
  // The first walk ever reports entries as already there; later walks report them as created.
  publishEntry(entry, walk.initial ? kTriggerSeen : kTriggerCreate, walk.account);
}

// Builds and sends one event, taking the file's facts at this moment. `account` may be null; when
// it is given, its rights and its remembered answers are reused instead of being worked out per
// file.
void AutorunMonitor::publishEntry(const AutorunEntry& entry, int32_t code, AccountPass* account) {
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
  // The path is set before any attempt to open the file, so an event about a removed or unreadable
  // file still names it.
  file.path = fromUtf8(entry.filePath);
  file.kind = kFileKindNone;
  if (entry.account >= 0) {
    // A file in a home gives its facts only when its account could read it itself, and
    // they are those of the very file opened, never of one behind a user's link.
    const AccountRights rights =
        account != nullptr ? account->rights : AccountRights::ofUser(static_cast<uid_t>(entry.account));
    const ReachedName reached = reachAsAccount(entry.filePath, rights, LinksFollowed::RootsOnly, nullptr,
                                               account != nullptr ? &account->answers : nullptr);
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
  // The second argument is true only for entries seen on the first walk ever, false for created,
  // removed and changed ones.
  publish(event, code == kTriggerSeen);
}

// The path is compared with the entry's command line, not with the file that names it. The first
// match alone is published, and a path that matches nothing is ignored.
void AutorunMonitor::onFileChanged(const std::string& path) {
  std::optional<AutorunEntry> changed;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (const AutorunEntry& entry : currentEntries_) {
      if (entry.commandLine == path) {
        // Copied, because a pass may swap the list as soon as the lock is released.
        changed = entry;
        break;
      }
    }
  }
  // Its file is read and hashed without the lock: a listing waits for no user's file.
  if (changed) publishEntry(*changed, kTriggerChange, nullptr);
}

void AutorunMonitor::refreshUnlessWalking() {
  // A pass under way is not waited for: the listing gets the last one finished, which no
  // home can hold back.
  std::unique_lock<std::mutex> pass(passMutex_, std::try_to_lock);
  // Without the lock the function returns at once and the caller reads the list as it stands.
  if (pass.owns_lock()) walkPass(false);
}

// The refresh must come before listMutex_ is taken, since the walk locks it for the swap. False is
// returned only for a null output.
bool AutorunMonitor::getAutoruns(std::vector<AutorunEntry>* output, bool refresh) {
  if (output == nullptr) return false;
  if (refresh) refreshUnlessWalking();
  std::lock_guard<std::mutex> lock(listMutex_);
  *output = currentEntries_;
  return true;
}

// Whatever `output` held is replaced by an array, which stays empty when there are no entries.
bool AutorunMonitor::getAutorunsJson(nlohmann::json& output, bool refresh) {
  output = nlohmann::json::array();
  if (refresh) refreshUnlessWalking();
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const AutorunEntry& entry : currentEntries_) output.push_back(autorunEntryToJson(entry));
  return true;
}

nlohmann::json autorunEntryToJson(const AutorunEntry& entry) {
  // Stays empty when the details are not an object or "rule" is absent or not a string, so the
  // "rule" member is always present and always a string.
  std::string rule;
  if (entry.details.is_object()) {
    const auto found = entry.details.find("rule");
    if (found != entry.details.end() && found->is_string()) rule = found->get<std::string>();
  }
  return nlohmann::json{
      {"type", "Autorun"},          {"commandLine", entry.commandLine},     {"description", entry.description},
      {"filePath", entry.filePath}, {"fileName", baseName(entry.filePath)}, {"rule", rule}};
}
