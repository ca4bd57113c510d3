/*
 * Keeps one list of accounts and one of groups, rereads them from the password and group
 * databases, and queues an event for entries that come or go between passes. The timed thread,
 * getters asked to refresh and file-change notices all end in scanUsers or scanGroups, which check
 * their throttle, read a fresh list, compare it with the kept one and then replace it. Account
 * records take their group names from the kept group list, so the group scan goes first. Each list
 * has its own mutex, held while it is scanned or copied out.
 */
#include "monitors/UserAndGroupMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "settings/SettingsDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr EventCategory kCategoryEvent = 0;
constexpr EventEngine kEngineUserAndGroupManager = 23;
constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerRemove = 15;
constexpr EventTrigger kTriggerSeen = 19;

const char kStartedOnceBeforeKey[] = "Cloud.UsersAndGroupsListMonitor.StartedOnceBefore";
const char kPasswordPath[] = "/etc/passwd";
const char kGroupPath[] = "/etc/group";

// The position in each database is process-wide state of the C library: one pass at a time,
// whichever monitor object runs it.
std::mutex passwordDatabaseMutex;
std::mutex groupDatabaseMutex;

// An entry larger than this (a group with a huge member list) ends the pass as an error.
constexpr size_t kMaxEntryBuffer = 16u << 20;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// 0 or from 1000 up: ids 1 to 999 wrap below 999 when 1 is taken away.
bool regularId(uint32_t id) { return id - 1u > 998u; }

// Builds the part that account and group events share; the publishers add "To" with the account or
// group itself.
EventDocument eventHead(int32_t code) {
  EventHeader header = monitorEventHeader(kCategoryEvent, kEventObjectTypeNone, code, kEngineUserAndGroupManager);
  EventDocument event = serializeEventHeader(header);
  event["From"] = nlohmann::json::object();
  event["Detail"] = nlohmann::json::object();
  return event;
}

}  // namespace

bool interactiveAccount(const UserRecord& record) {
  if (!regularId(record.uid)) return false;
  // Matching the end covers "/sbin/nologin" and "/usr/sbin/nologin" alike. An empty shell passes
  // this test.
  if (endsWith(record.shell, "bin/nologin") || endsWith(record.shell, "bin/false")) return false;
  return !startsWith(record.homeDirectory, "/bin") && !startsWith(record.homeDirectory, "/sbin") &&
         !startsWith(record.homeDirectory, "/nonexistent");
}

// "nogroup" is excluded by name because its usual gid, 65534, would pass the id test.
bool listedGroup(const GroupRecord& record) { return regularId(record.gid) && record.name != "nogroup"; }

namespace {

// Walks one system database with its reentrant reader. The buffer doubles while an entry does
// not fit, up to a limit; any other error ends the walk as failed.
template <class Entry, class Record, class Next, class Convert>
bool readEntries(std::vector<Record>& output, size_t initialBuffer, Next next, Convert convert) {
  std::vector<char> buffer(initialBuffer);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &result);
    // The retry relies on the reader giving the same entry again after ERANGE. From 4096 bytes the
    // buffer can double 12 times to reach 16 MiB; if the entry still does not fit, the error falls
    // through to the failure return below.
    if (error == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // ENOENT is how the reentrant readers report the regular end of the database.
    if (error == ENOENT) return true;
    if (error != 0 || result == nullptr) return false;
    // The entry's pointers lead into `buffer`, which the next call reuses, so `convert` must
    // return a record that owns copies of its texts.
    output.push_back(convert(entry));
  }
}

}  // namespace

bool readPasswordDatabase(std::vector<UserRecord>& output) {
  std::lock_guard<std::mutex> lock(passwordDatabaseMutex);
  // Rewinds the process-wide position, so the pass starts at the first entry wherever an earlier
  // reader stopped.
  setpwent();
  const bool ok = readEntries<passwd>(output, 4096, getpwent_r, [](const passwd& entry) {
    UserRecord record;
    record.name = entry.pw_name != nullptr ? entry.pw_name : "";
    record.uid = entry.pw_uid;
    record.gid = entry.pw_gid;
    record.gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
    record.homeDirectory = entry.pw_dir != nullptr ? entry.pw_dir : "";
    record.shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    return record;
  });
  endpwent();
  return ok;
}

bool readGroupDatabase(std::vector<GroupRecord>& output) {
  std::lock_guard<std::mutex> lock(groupDatabaseMutex);
  setgrent();
  const bool ok = readEntries<group>(output, 16384, getgrent_r, [](const group& entry) {
    GroupRecord record;
    record.name = entry.gr_name != nullptr ? entry.gr_name : "";
    record.gid = entry.gr_gid;
    // The member array ends with a null pointer; a group without members gives an empty set.
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
      record.members.insert(*member);
    return record;
  });
  endgrent();
  return ok;
}

UserAndGroupMonitor& UserAndGroupMonitor::instance() {
  // Built on the first call with default options, so that call also runs the initial scan and
  // starts the thread.
  static UserAndGroupMonitor monitor;
  return monitor;
}

UserAndGroupMonitor::UserAndGroupMonitor(const UserAndGroupMonitorOptions& options)
    : options_(options), usersThrottle_(options.minimumInterval), groupsThrottle_(options.minimumInterval) {
  // The order matters: the scan looks for the started-before mark to decide whether to announce
  // existing entries, so setting the mark first would silence the very first start. The thread
  // comes last, so no timed pass overlaps this scan.
  scanUsers(true, true);
  markStartedOnceBefore(settings(), kStartedOnceBeforeKey);
  if (options_.startThread) thread_.start("UserAndGroupMonitor", options_.sleepInterval, [this] { threadPass(); });
}

UserAndGroupMonitor::~UserAndGroupMonitor() { stop(); }

void UserAndGroupMonitor::stop() { thread_.stop(); }

SettingsDatabase* UserAndGroupMonitor::settings() const {
  return options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
}

EventPublisher* UserAndGroupMonitor::cloudClient() const { return publisherOr(options_.cloudClient); }

bool UserAndGroupMonitor::resume() { return switchPause(paused_, false, usersMutex_, groupsMutex_); }

bool UserAndGroupMonitor::pause() { return switchPause(paused_, true, usersMutex_, groupsMutex_); }

void UserAndGroupMonitor::threadPass() {
  // `paused_` starts out true, so timed passes do nothing until resume(). Scans requested by
  // getters or by a file change do not look at it.
  if (!paused_) scanUsers(false, true);
}

bool UserAndGroupMonitor::scanGroups(bool initial) {
  // Too soon after the last scan counts as success: true does not mean that the list was reread.
  if (!groupsThrottle_.due()) return true;
  std::lock_guard<std::mutex> lock(groupsMutex_);
  std::vector<GroupRecord> fresh;
  if (!readGroupDatabase(fresh) || fresh.empty()) return false;
  // A list never filled (the database was out at start) is filled as the start would have.
  const bool firstPass = initial || !groupsThrottle_.scannedOnce();
  // Three cases: on the very first start existing groups are sent as seen; on a later start the
  // first pass fills the list silently; after that new groups are sent as created and missing ones
  // as removed. Only the gid is compared, so a new name or member under the same gid is no event.
  // The callbacks run with the mutex held and must not call back into a getter of this list.
  if (!(firstPass && startedOnceBefore(settings(), kStartedOnceBeforeKey))) {
    const int32_t newCode = firstPass ? kTriggerSeen : kTriggerCreate;
    diffByKey(
        groups_, fresh, [](const GroupRecord& a, const GroupRecord& b) { return a.gid == b.gid; },
        [&](const GroupRecord& record, const std::vector<GroupRecord>&) { publishGroupEvent(record, newCode); },
        [&](const GroupRecord& record, const std::vector<GroupRecord>&) { publishGroupEvent(record, kTriggerRemove); });
  }
  // Replaced only after the comparison, which needs the old list, and marked only after a complete
  // pass, so a failed first read still counts as the first pass next time.
  groups_ = std::move(fresh);
  groupsThrottle_.markScanned();
  return true;
}

bool UserAndGroupMonitor::scanUsers(bool initial, bool withGroups) {
  if (!usersThrottle_.due()) return true;
  // Runs before the accounts mutex is taken and releases the groups mutex on return. Its result is
  // ignored: if it fails, the accounts are still scanned, with group names from the older list.
  if (withGroups) scanGroups(initial);
  std::lock_guard<std::mutex> lock(usersMutex_);
  std::vector<UserRecord> fresh;
  if (!readPasswordDatabase(fresh) || fresh.empty()) return false;
  // Done before the comparison so that the events below can carry the group names.
  for (UserRecord& record : fresh) collectUserGroups(record);
  const bool firstPass = initial || !usersThrottle_.scannedOnce();
  // The same three cases as for groups, keyed by uid alone: a changed name, shell or home under
  // the same uid sends nothing.
  if (!(firstPass && startedOnceBefore(settings(), kStartedOnceBeforeKey))) {
    const int32_t newCode = firstPass ? kTriggerSeen : kTriggerCreate;
    diffByKey(
        users_, fresh, [](const UserRecord& a, const UserRecord& b) { return a.uid == b.uid; },
        [&](const UserRecord& record, const std::vector<UserRecord>&) { publishUserEvent(record, newCode); },
        [&](const UserRecord& record, const std::vector<UserRecord>&) { publishUserEvent(record, kTriggerRemove); });
  }
  users_ = std::move(fresh);
  usersThrottle_.markScanned();
  return true;
}

// Must not be called with the groups mutex held, since that mutex is not recursive. The account
// scan calls it while holding the accounts mutex, which is the permitted order.
void UserAndGroupMonitor::collectUserGroups(UserRecord& record) {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  record.groups.clear();
  for (const GroupRecord& group : groups_)
    if (group.members.count(record.name) != 0) record.groups.push_back(group.name);
}

void UserAndGroupMonitor::publishUserEvent(const UserRecord& record, int32_t code) {
  EventPublisher* client = cloudClient();
  // Without a client the event is dropped for good: the scan still replaces the list, so the next
  // comparison no longer sees the change.
  if (client == nullptr) return;
  nlohmann::json user = {
      {"Name", record.name}, {"Domain", ""}, {"HomeDirectory", record.homeDirectory}, {"ComputerName", ""}};
  if (!record.groups.empty()) user["Groups"] = record.groups;
  EventDocument event = eventHead(code);
  event["To"] = {{"User", std::move(user)}};
  client->queueEvent(event);
}

void UserAndGroupMonitor::publishGroupEvent(const GroupRecord& record, int32_t code) {
  EventPublisher* client = cloudClient();
  if (client == nullptr) return;
  nlohmann::json group = {{"Name", record.name}};
  if (!record.members.empty())
    group["Members"] = std::vector<std::string>(record.members.begin(), record.members.end());
  EventDocument event = eventHead(code);
  event["To"] = {{"Group", std::move(group)}};
  client->queueEvent(event);
}

bool UserAndGroupMonitor::getUsers(std::vector<UserRecord>* output, bool allAccounts, bool refresh) {
  if (output == nullptr) return false;
  // Refreshed before locking, because the scan takes the same mutex. A throttled or failed refresh
  // is not reported; the caller then gets the last good list and true.
  if (refresh) scanUsers(false, true);
  std::lock_guard<std::mutex> lock(usersMutex_);
  output->clear();
  for (const UserRecord& record : users_)
    if (allAccounts || interactiveAccount(record)) output->push_back(record);
  return true;
}

bool UserAndGroupMonitor::getGroups(std::vector<GroupRecord>* output, bool allGroups, bool refresh) {
  if (output == nullptr) return false;
  // Rescans the groups only; the group names stored in the account records stay as they are until
  // the next account scan.
  if (refresh) scanGroups(false);
  std::lock_guard<std::mutex> lock(groupsMutex_);
  output->clear();
  for (const GroupRecord& record : groups_)
    if (allGroups || listedGroup(record)) output->push_back(record);
  return true;
}

bool UserAndGroupMonitor::hasUser(const std::string& name, bool refresh) {
  if (refresh) scanUsers(false, true);
  std::lock_guard<std::mutex> lock(usersMutex_);
  // Looks through every account, including those that interactiveAccount would leave out.
  return std::any_of(users_.begin(), users_.end(), [&](const UserRecord& record) { return record.name == name; });
}

std::vector<std::string> UserAndGroupMonitor::getUserHomeDirectories(bool refresh) {
  if (refresh) scanUsers(false, true);
  std::vector<std::string> homes;
  std::lock_guard<std::mutex> lock(usersMutex_);
  for (const UserRecord& record : users_)
    if (interactiveAccount(record)) homes.push_back(record.homeDirectory);
  return homes;
}

// Answers from the kept list without rescanning, so an account added since the last scan is not
// found. Where several accounts share a uid, the first in database order is returned.
bool UserAndGroupMonitor::getUserByUid(uint32_t uid, UserRecord* output) {
  if (output == nullptr) return false;
  std::lock_guard<std::mutex> lock(usersMutex_);
  for (const UserRecord& record : users_) {
    if (record.uid == uid) {
      *output = record;
      return true;
    }
  }
  return false;
}

// Only these two exact paths count. The throttle still applies, so a change that comes right after
// a scan is picked up by a later one.
void UserAndGroupMonitor::onFileChanged(const std::string& path) {
  if (path == kGroupPath)
    scanGroups(false);
  else if (path == kPasswordPath)
    scanUsers(false, true);
}
