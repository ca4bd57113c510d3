#pragma once

#include "settings/ConfigEntry.h"
#include "settings/FirewallNetwork.h"
#include "settings/FirewallPacketRule.h"
#include "settings/FirewallProfile.h"
#include "settings/FirewallRule.h"
#include "settings/QuarantineEntry.h"
#include "settings/ScanHistoryEntry.h"
#include "settings/ScanLogEntry.h"
#include "settings/ScanThreatEntry.h"
#include "settings/ScheduledScanEntry.h"
#include "settings/SettingValue.h"
#include "settings/SettingsStatements.h"
#include "settings/SpreadSharedMutex.h"
#include "settings/UidPathEntry.h"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The settings database "vexo_001.dat": every configuration value of the daemon under a dotted
// name (table `configs2`, served from an in-memory cache), and the feature tables. One
// connection, and every statement prepared once at open. Nothing here throws: while the
// database is not open every table operation gives a fixed result, and a failed statement is
// reported on standard error.
//
// Locks: the cache lock (a reader-writer lock, so that the many readers of a setting never wait
// for each other, nor share a cache line) is always taken before the statement mutex, never the
// other way round.
class SettingsDatabase {
 public:
  static SettingsDatabase* instance();

  SettingsDatabase();
  ~SettingsDatabase();
  SettingsDatabase(const SettingsDatabase&) = delete;
  SettingsDatabase& operator=(const SettingsDatabase&) = delete;

  // Opens (creating when missing) and upgrades the file; success shows as isOpen() and the
  // line "Global database initialized.". Does nothing when already open.
  void open(const std::string& path);
  void open(const char* path);
  // Finalizes every statement and closes the connection; nothing when not open.
  void close();
  bool isOpen() const { return open_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }

  // ---- Values. Reads answer from the cache; every change rewrites `configs2` at once. ----

  // The entry's number whatever its type, or the default. Never loads the cache, so before
  // the first load it answers the default for every name.
  int32_t getInt(std::string_view name, int32_t defaultValue);
  // The entry's text whatever its type, or the default; loads the cache.
  std::wstring getText(std::string_view name, const std::wstring& defaultValue);
  // getText through UTF-8.
  std::string getString(std::string_view name, const std::string& defaultValue);
  // With overwrite off a present name is left alone; with it on, an equal value (number for
  // setInt, text for setText; the type is not compared) is left alone too.
  void setInt(std::string_view name, int32_t value, bool overwrite);
  void setText(std::string_view name, const std::wstring& value, bool overwrite);
  void setString(std::string_view name, const std::string& value, bool overwrite);
  // Writes the cache to the table when it differs from it.
  void save();
  // One item per entry, in name order (loads the cache).
  std::vector<ConfigEntry> listEntries();
  // Type 1 through setInt, type 2 through setText, both with overwrite; other types skipped.
  void applyEntries(const std::vector<ConfigEntry>& entries);
  // Drops every entry whose name ends with "__Lock" from the cache; the table follows with
  // the next change. Always true.
  bool dropLockKeys();

  bool hasKey(std::string_view name);
  // Removes the entry (cache only, until the next change); true when there was one.
  bool removeKey(std::string_view name);
  // Copies name + "__Parent" over name (cache only); false when there is no parent entry.
  bool restoreFromParent(std::string_view name);
  // The text parsed as JSON; an empty array / object when it holds no array / object.
  nlohmann::json getJsonArray(std::string_view name);
  nlohmann::json getJsonObject(std::string_view name);
  // The text decoded from hex digits; nothing for an empty text or one of odd length.
  std::string getBinary(std::string_view name);
  // getBinary copied into the buffer; 0 and nothing copied when it does not fit.
  int getBinaryInto(std::string_view name, void* buffer, int size);
  // The bytes as upper-case hex digits, stored with overwrite.
  void setBinary(std::string_view name, const void* bytes, int count);

  // ---- Quarantine index. Lists are empty while the database is not open. ----

  // The new row's id; -1 when not open or when the insert fails.
  int32_t addQuarantineEntry(const QuarantineEntry& entry);
  // True only when a row with that id was deleted.
  bool deleteQuarantineEntry(int32_t id);
  // The highest id; 0 for an empty table or when not open.
  int32_t lastQuarantineId();
  // Newest first.
  std::vector<QuarantineEntry> listQuarantine();
  std::vector<QuarantineEntry> findQuarantineById(int32_t id);
  // Rows whose path matches without regard to case, newest first.
  std::vector<QuarantineEntry> findQuarantineByLocation(const std::wstring& path);
  // Rows after the id, lowest id first, at most limit of them (-1: no limit).
  std::vector<QuarantineEntry> listQuarantineAfter(int32_t afterId, int32_t limit);
  // Reads every row with that digest into the record in turn (so the last match stays); the
  // record is untouched when none matches. False only without a record or when not open.
  bool findQuarantineBySha256(QuarantineEntry* record, const std::string& digest);

  // ---- Scheduled scans. ----

  std::vector<ScheduledScanEntry> listDueScheduledScans();
  std::vector<ScheduledScanEntry> listScheduledScans();
  std::vector<ScheduledScanEntry> listScheduledScansByType(int32_t scheduleType);
  bool findScheduledScanById(int32_t id, ScheduledScanEntry& entry);
  // The new id; 0 on failure.
  int32_t addScheduledScan(const ScheduledScanEntry& entry);
  // True when the update ran, whether or not a row had the id.
  bool updateScheduledScan(const ScheduledScanEntry& entry);
  // Adds an entry with id -1, else updates its existing row; the id, or 0.
  int32_t saveScheduledScan(const ScheduledScanEntry& entry);
  bool deleteScheduledScan(int32_t id);
  void clearScheduledScans();

  // ---- Uid paths. ----

  int32_t countUidPaths();
  std::vector<UidPathEntry> listUidPaths();
  void addUidPath(const UidPathEntry& entry);
  // All in one transaction.
  void addUidPaths(const std::vector<UidPathEntry>& entries);
  void deleteUidPath(int32_t uid);
  void clearUidPaths();

  // ---- Firewall profiles, rules, packet rules and networks. ----

  int32_t addFirewallProfile(const FirewallProfile& profile);
  int32_t addFirewallProfileWithId(const FirewallProfile& profile);
  bool updateFirewallProfile(const FirewallProfile& profile);
  bool deleteFirewallProfile(int32_t id);
  bool deleteAllFirewallProfiles();
  bool getFirewallProfile(int32_t id, FirewallProfile& profile);
  std::vector<FirewallProfile> listFirewallProfiles();

  int32_t addFirewallRule(const FirewallRule& rule);
  int32_t addPacketRule(const FirewallPacketRule& rule);
  int32_t maxFirewallRuleOrder(int32_t profileId);
  int32_t maxPacketRuleOrder(int32_t profileId);
  // The row keeps its direction and profile.
  bool updateFirewallRule(const FirewallRule& rule);
  bool updatePacketRule(const FirewallPacketRule& rule);
  bool getFirewallRule(int32_t id, FirewallRule& rule);
  bool getPacketRule(int32_t id, FirewallPacketRule& rule);
  void deleteFirewallRule(int32_t id);
  void deletePacketRule(int32_t id);
  void deleteFirewallRulesOfProfile(int32_t profileId);
  void deletePacketRulesOfProfile(int32_t profileId);
  void deleteAllFirewallRules();
  void deleteAllPacketRules();
  // By profile, then by order.
  std::vector<FirewallRule> listFirewallRules();
  std::vector<FirewallPacketRule> listPacketRules();
  std::vector<FirewallRule> listFirewallRulesOfProfile(int32_t profileId);
  std::vector<FirewallPacketRule> listPacketRulesOfProfile(int32_t profileId);

  int32_t addFirewallNetwork(FirewallNetwork network);
  // 1 when every element was inserted; 0 at the first that fails (the earlier ones stay).
  int32_t addFirewallNetworks(const std::vector<FirewallNetwork>& networks);
  bool updateFirewallNetwork(FirewallNetwork network);
  bool deleteFirewallNetworksOfProfile(int32_t profileId);
  bool deleteFirewallNetwork(int32_t id);
  int32_t deleteAllFirewallNetworks();
  std::vector<FirewallNetwork> listFirewallNetworksOfProfile(int32_t profileId);
  // Rows matching all three values that belong to a profile.
  std::vector<FirewallNetwork> findFirewallNetworks(uint32_t ip, uint32_t subnetMask, uint32_t defaultGW);

  // ---- Scan history, threats and log lines. ----

  int32_t addScanHistory(const ScanHistoryEntry& entry);
  bool finishScanHistory(int64_t endDate, int32_t state, const std::string& statistics, int32_t id);
  // State 1024 from any state, end date now.
  bool closeScanHistory(int32_t id);
  // State 512, end date now, only for a row in state 8192.
  bool closeScanHistoryInState(int32_t id);
  bool getScanHistory(int32_t id, ScanHistoryEntry& entry);
  bool getLatestScanHistory(ScanHistoryEntry& entry);
  // Appends the rows whose state shares a bit with the mask. 0 when all rows were read, the
  // failing step's code otherwise, -1 without a list.
  int listScanHistoryByState(int32_t mask, std::vector<ScanHistoryEntry>* list);
  int32_t addScanThreat(const ScanThreatEntry& entry);
  bool updateScanThreat(int32_t action, int32_t result, int32_t id);
  // Settles the scan's threats whose result is still 0.
  bool settleScanThreats(int32_t action, int32_t result, int32_t scanId);
  bool deleteScanThreat(int32_t id);
  bool countUnsettledScanThreats(int32_t scanId, int32_t* count);
  int32_t addScanLog(const ScanLogEntry& entry);

  // ---- Bait file paths. ----

  // Replaces the stored list; false when not open or an insert fails.
  bool setBaitFilePaths(const std::vector<std::wstring>& paths);
  bool clearBaitFilePaths();
  std::vector<std::wstring> listBaitFilePaths();

  // While one of these lives, the changing sets made on its thread update the cache at once
  // but leave the rewrite of `configs2` to the end of the outermost scope, which writes the
  // table once. Other threads see every change in the cache as it is made.
  class DeferredRewrite {
   public:
    explicit DeferredRewrite(SettingsDatabase& database);
    ~DeferredRewrite();
    DeferredRewrite(const DeferredRewrite&) = delete;
    DeferredRewrite& operator=(const DeferredRewrite&) = delete;

   private:
    SettingsDatabase& database_;
  };

  // Crash-test seam: when set, called after every write step of the open (each statement of
  // its scripts, the conversion) and at the steps of a rewrite of `configs2`, so that a test
  // can end the process at each of them. Never set by the daemon.
  static void (*writeStepHook)(const char* step);

 private:
  using Cache = std::map<std::string, SettingValue, std::less<>>;

  // ---- Open steps. ----
  bool openConnection(const char* vfsName);
  void closeConnection();
  bool execScript(const char* script);
  // The script between "BEGIN TRANSACTION ;" and its commit, rolled back when a piece fails.
  bool execScriptAtomic(const char* script);
  bool checkIntegrity();
  int readVersion();
  bool updateSchema(int version);
  void upgradeToVersion2();
  void addQuarantineFileDigestColumn();
  bool prepareStatements();
  bool registerPathLowering();
  void protectFiles();

  // ---- Values; the callers hold the cache lock exclusively. ----
  void reloadCache();
  void saveAll();
  void rewriteTable(std::unique_lock<SpreadSharedMutex>& cacheLock);
  bool writeTable(const Cache& values);
  void changed(std::unique_lock<SpreadSharedMutex>& cacheLock);
  bool setIntLocked(std::string_view name, int32_t value, bool overwrite);
  bool setTextLocked(std::string_view name, const std::wstring& value, bool overwrite);
  // Loads the cache when needed; gives the lock back held shared with a loaded cache or the
  // database not open.
  std::shared_lock<SpreadSharedMutex> sharedLoadedCache();

  // ---- Helpers for the table operations. ----
  sqlite3_stmt* statement(SettingsSql::Statement which);
  bool stepDone(sqlite3_stmt* statement);
  // Steps a write to its end; a failing step is logged and reported as false.
  bool stepLogged(sqlite3_stmt* statement);
  void runUnchecked(SettingsSql::Statement which, std::optional<int32_t> id = std::nullopt);
  // The same, with the step's failure logged and reported; false also while closed.
  bool runChecked(SettingsSql::Statement which, std::optional<int32_t> id = std::nullopt);
  void logSqliteError();
  static void hook(const char* step);

  pthread_mutex_t statementMutex_ = PTHREAD_MUTEX_INITIALIZER;
  SpreadSharedMutex cacheMutex_;
  std::string path_;
  std::atomic<bool> open_{false};
  Cache cache_;
  bool cacheLoaded_ = false;
  bool cacheDirty_ = false;
  int deferDepth_ = 0;
  std::thread::id deferringThread_;
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, SettingsSql::kStatementCount> statements_{};
};

// The policy pass: every locked setting takes its parent value, `CC.AutoPilot` says whether
// the unlocked ones still follow the policy, and `SG.Active` is switched off when the service
// found no on-access guard. Does nothing for a name that contains "__".
void applyParentPolicy(const char* name);
void applyParentPolicy(SettingsDatabase& database, const char* name);
