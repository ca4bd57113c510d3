#pragma once

#include "monitors/MonitorFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class EventPublisher;
class SettingsDatabase;

// One account of the password database. Texts are the database's bytes.
struct UserRecord {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
  std::string homeDirectory;
  std::string shell;
  // Names of the groups whose member list names this account, in group-list order; the
  // primary group does not count.
  std::vector<std::string> groups;
};

// One group of the group database.
struct GroupRecord {
  std::string name;
  uint32_t gid = 0;
  std::set<std::string> members;  // byte order, duplicates collapsed
};

struct UserAndGroupMonitorOptions {
  // Null: the process-wide cloud client, looked up at each event.
  EventPublisher* cloudClient = nullptr;
  // Null: the process-wide settings database.
  SettingsDatabase* settings = nullptr;
  bool startThread = true;
  // Least time between two scans of one list, and the sleep of the thread.
  std::chrono::milliseconds minimumInterval{10000};
  std::chrono::milliseconds sleepInterval{30000};
};

// The accounts and groups of the system's password and group databases (through the name
// service, so directory accounts count too). Every account or group that comes or goes is an
// event for the cloud client; the lists are served to the control server and to the cron,
// connection and autorun monitors.
//
// Locks: the accounts mutex, then the groups mutex; never the other way round.
class UserAndGroupMonitor {
 public:
  static UserAndGroupMonitor& instance();

  // Scans the groups, then the accounts, marks the first start, then starts the thread.
  explicit UserAndGroupMonitor(const UserAndGroupMonitorOptions& options = UserAndGroupMonitorOptions());
  ~UserAndGroupMonitor();
  UserAndGroupMonitor(const UserAndGroupMonitor&) = delete;
  UserAndGroupMonitor& operator=(const UserAndGroupMonitor&) = delete;

  bool resume();
  bool pause();
  // The account scan, after the group scan when withGroups is set. False when the database
  // gave no entry or ended with an error: the list stays and nothing is sent, since an
  // unavailable name service must not read as every account removed.
  bool scanUsers(bool initial, bool withGroups);
  // The group scan, with the same rule for a pass that yields nothing.
  bool scanGroups(bool initial);

  // Without allAccounts only the interactive accounts (interactiveAccount).
  bool getUsers(std::vector<UserRecord>* output, bool allAccounts, bool refresh);
  // Without allGroups only the groups that listedGroup passes.
  bool getGroups(std::vector<GroupRecord>* output, bool allGroups, bool refresh);
  // Exact, case-sensitive name.
  bool hasUser(const std::string& name, bool refresh);
  // One entry per interactive account, duplicates kept.
  std::vector<std::string> getUserHomeDirectories(bool refresh);
  bool getUserByUid(uint32_t uid, UserRecord* output);
  // "/etc/group" rescans the groups, "/etc/passwd" the accounts (and groups when due).
  void onFileChanged(const std::string& path);

  void publishUserEvent(const UserRecord& record, int32_t code);
  void publishGroupEvent(const GroupRecord& record, int32_t code);
  // Fills the record's groups from the current group list; takes the groups mutex.
  void collectUserGroups(UserRecord& record);

  // Ends the thread; the monitor stays usable through its getters.
  void stop();

 private:
  void threadPass();
  SettingsDatabase* settings() const;
  EventPublisher* cloudClient() const;

  UserAndGroupMonitorOptions options_;
  std::atomic<bool> paused_{true};
  std::mutex usersMutex_;   // the account list and a whole account scan
  std::mutex groupsMutex_;  // the group list and a whole group scan
  std::vector<UserRecord> users_;
  std::vector<GroupRecord> groups_;
  ScanThrottle usersThrottle_;
  ScanThrottle groupsThrottle_;
  MonitorThread thread_;
};

// The interactive-account filter: uid 0 or from 1000 up; a shell not ending "bin/nologin" or
// "bin/false"; a home not beginning "/bin", "/sbin" or "/nonexistent".
bool interactiveAccount(const UserRecord& record);
// The group filter: gid 0 or from 1000 up, and not "nogroup".
bool listedGroup(const GroupRecord& record);

// One pass over the password or group database through the reentrant calls. False when the
// pass ended with an error; the entries read so far are then in `output`. Not for concurrent
// use: the databases' position is process-wide, so the passes take a lock of their own.
bool readPasswordDatabase(std::vector<UserRecord>& output);
bool readGroupDatabase(std::vector<GroupRecord>& output);
