/*
 * Stores and loads firewall profiles, rules, packet rules and networks as rows of the settings
 * database. Methods that work on a statement themselves take statementMutex_, give up if the store
 * is not open, fetch the statement by its constant, bind by position and step; the other deletes
 * hand their constant to runChecked or runUnchecked. Rule rows are read by column name, profile
 * and network rows by column position, so a changed selection affects the two kinds differently.
 * The value returned for a closed store or a failed step varies from method to method, so check it
 * before relying on it.
 */
#include "settings/SettingsDatabase.h"

#include "foundation/MutexLocker.h"
#include "settings/SqliteColumns.h"

#include <cstring>
#include <type_traits>

using namespace SettingsSql;
using namespace SqliteColumns;

namespace {

// The selections of the rule tables differ in which columns they carry and where; each field is
// taken from the column of its own name. Narrow fields keep the low bits of the column.
template <typename Rule>
void readRuleColumns(sqlite3_stmt* s, Rule& rule) {
  // Works on the row the statement stands on. A column that matches no name is ignored, and a
  // field without a column keeps the value it had before the call.
  for (int i = 0; i < sqlite3_column_count(s); ++i) {
    const char* column = sqlite3_column_name(s, i);
    // Read for text columns too, where it goes unused. The casts below keep the low bits: a
    // remotePort column of 70000 would become 4464.
    const int32_t value = sqlite3_column_int(s, i);
    auto is = [column](const char* name) { return strcmp(column, name) == 0; };
    if (is("id"))
      rule.id = value;
    else if (is("profileId"))
      rule.profileId = value;
    else if (is("order"))
      rule.order = value;
    else if (is("remoteIp"))
      rule.remoteIp = static_cast<uint32_t>(value);
    else if (is("remotePort"))
      rule.remotePort = static_cast<uint16_t>(value);
    else if (is("localPort"))
      rule.localPort = static_cast<uint16_t>(value);
    else if (is("prot"))
      rule.prot = static_cast<int8_t>(value);
    else if (is("direction"))
      rule.direction = static_cast<uint8_t>(value);
    else if (is("decision"))
      rule.decision = static_cast<uint8_t>(value);
    else if (is("enable"))
      rule.enable = static_cast<uint8_t>(value);
    else if (is("IPType"))
      rule.IPType = static_cast<uint8_t>(value);
    else if (is("AddrGrpID"))
      rule.AddrGrpID = value;
    else if (is("name"))
      rule.name = wideColumn(s, i);
    else if constexpr (std::is_same_v<Rule, FirewallRule>) {
      // These members exist only in FirewallRule, so the branch has to be dropped at compile time
      // for packet rules; a plain if would not compile.
      if (is("processPath"))
        rule.processPath = wideColumn(s, i);
      else if (is("doLog"))
        rule.doLog = static_cast<uint8_t>(value);
    } else {
      if (is("localIp")) rule.localIp = static_cast<uint32_t>(value);
    }
  }
  // No column feeds this field, and getFirewallRule passes in the caller's own object, which could
  // still hold another value.
  if constexpr (std::is_same_v<Rule, FirewallRule>) rule.reserved = 0;
}

// Expects a statement with its parameters already bound. The first step that yields no row ends
// the loop, and the rows gathered so far are returned.
template <typename Rule>
std::vector<Rule> readRules(sqlite3_stmt* s, const int32_t* profileId = nullptr) {
  std::vector<Rule> rules;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // A fresh object for each row, so fields the selection leaves out get the struct defaults, not
    // values of the row before.
    Rule rule;
    readRuleColumns(s, rule);
    // The per-profile lists pass the id they selected by, which fills the field whether or not the
    // selection carries that column.
    if (profileId != nullptr) rule.profileId = *profileId;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Reads by position from the current row, so the single and the list selection must both give id,
// name, description, outgoing and incoming action in this order.
FirewallProfile readProfile(sqlite3_stmt* s) {
  FirewallProfile profile;
  profile.id = sqlite3_column_int(s, 0);
  profile.profileName = wideColumn(s, 1);
  profile.profileDesc = wideColumn(s, 2);
  profile.outDefaultAction = sqlite3_column_int(s, 3);
  profile.inDefaultAction = sqlite3_column_int(s, 4);
  return profile;
}

// Both network selections must give id, profileId, ip, mask and gateway in this order, which is
// not the order of the struct's fields.
std::vector<FirewallNetwork> readNetworks(sqlite3_stmt* s) {
  std::vector<FirewallNetwork> networks;
  while (sqlite3_step(s) == SQLITE_ROW) {
    FirewallNetwork network;
    network.id = sqlite3_column_int(s, 0);
    network.profileId = sqlite3_column_int(s, 1);
    network.ip = static_cast<uint32_t>(sqlite3_column_int(s, 2));
    network.subnetMask = static_cast<uint32_t>(sqlite3_column_int(s, 3));
    network.defaultGW = static_cast<uint32_t>(sqlite3_column_int(s, 4));
    networks.push_back(network);
  }
  return networks;
}

// Addresses keep their 32 bits: one with the top bit set is stored as a negative number.
void bindAddress(sqlite3_stmt* s, int index, uint32_t address) {
  // For example 0xC0A80001 is bound as -1062731775; the casts to uint32_t in the readers turn it
  // back into the same 32 bits.
  sqlite3_bind_int(s, index, static_cast<int32_t>(address));
}

// Fills four parameters in a row starting at first: 1 to 4 for the plain insert and the update, 2
// to 5 when the id takes parameter 1.
void bindProfileFields(sqlite3_stmt* s, int first, const FirewallProfile& profile) {
  bindWide(s, first, profile.profileName);
  bindWide(s, first + 1, profile.profileDesc);
  sqlite3_bind_int(s, first + 2, profile.outDefaultAction);
  sqlite3_bind_int(s, first + 3, profile.inDefaultAction);
}

// Fills parameters 1 to 4 for insert and update alike; network.id is not bound here, and the
// update adds it as parameter 5.
void bindNetworkFields(sqlite3_stmt* s, const FirewallNetwork& network) {
  sqlite3_bind_int(s, 1, network.profileId);
  bindAddress(s, 2, network.ip);
  bindAddress(s, 3, network.subnetMask);
  bindAddress(s, 4, network.defaultGW);
}

}  // namespace

// ---- Profiles. ----

int32_t SettingsDatabase::addFirewallProfile(const FirewallProfile& profile) {
  // Gives the new row id, -1 when the store is not open and 0 when the insert fails. The id in the
  // argument is not used.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kFwProfileInsert);
  bindProfileFields(s, 1, profile);
  if (!stepLogged(s)) return 0;
  // SQLite keeps this id per connection, so it is read before the mutex is released; otherwise
  // another insert could replace it.
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

int32_t SettingsDatabase::addFirewallProfileWithId(const FirewallProfile& profile) {
  // Returns 0 both for a store that is not open and for a failed insert, unlike
  // addFirewallProfile, which tells the two apart.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kFwProfileInsertWithId);
  sqlite3_bind_int(s, 1, profile.id);
  bindProfileFields(s, 2, profile);
  if (!stepLogged(s)) return 0;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

bool SettingsDatabase::updateFirewallProfile(const FirewallProfile& profile) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwProfileUpdate);
  bindProfileFields(s, 1, profile);
  sqlite3_bind_int(s, 5, profile.id);
  return stepLogged(s);
}

// Runs the profile statement alone; rules, packet rules and networks that refer to a profile have
// per-profile deletes of their own.
bool SettingsDatabase::deleteFirewallProfile(int32_t id) { return runChecked(kFwProfileDelete, id); }

bool SettingsDatabase::deleteAllFirewallProfiles() { return runChecked(kFwProfileDeleteAll); }

bool SettingsDatabase::getFirewallProfile(int32_t id, FirewallProfile& profile) {
  // The caller's profile is overwritten only when a row is found; on false it is left as it was.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwProfileGet);
  sqlite3_bind_int(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  profile = readProfile(s);
  return true;
}

std::vector<FirewallProfile> SettingsDatabase::listFirewallProfiles() {
  // An empty list can mean either no profiles or a store that is not open.
  MutexLocker lock(&statementMutex_);
  std::vector<FirewallProfile> profiles;
  if (!open_.load()) return profiles;
  sqlite3_stmt* s = statement(kFwProfileList);
  while (sqlite3_step(s) == SQLITE_ROW) profiles.push_back(readProfile(s));
  return profiles;
}

// ---- Rules and packet rules. ----

int32_t SettingsDatabase::addFirewallRule(const FirewallRule& rule) {
  // Returns -1 for a closed store and for a failed insert alike. The order is stored as given; no
  // place is worked out here.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kFwRuleInsert);
  sqlite3_bind_int(s, 1, rule.order);
  bindAddress(s, 2, rule.remoteIp);
  sqlite3_bind_int(s, 3, rule.remotePort);
  sqlite3_bind_int(s, 4, rule.localPort);
  // The signed field widens with its sign, so a prot of -1 is stored as -1, while a direction of
  // 255 stays 255.
  sqlite3_bind_int(s, 5, rule.prot);
  sqlite3_bind_int(s, 6, rule.direction);
  sqlite3_bind_int(s, 7, rule.decision);
  bindWide(s, 8, rule.processPath);
  sqlite3_bind_int(s, 9, rule.doLog);
  sqlite3_bind_int(s, 10, rule.profileId);
  sqlite3_bind_int(s, 11, rule.enable);
  sqlite3_bind_int(s, 12, rule.IPType);
  sqlite3_bind_int(s, 13, rule.AddrGrpID);
  bindWide(s, 14, rule.name);
  if (!stepLogged(s)) return -1;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

int32_t SettingsDatabase::addPacketRule(const FirewallPacketRule& rule) {
  // The local address takes parameter 4 and moves the following ones up, and there is no process
  // path or log flag, so the numbers differ from those in addFirewallRule.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kFwPacketRuleInsert);
  sqlite3_bind_int(s, 1, rule.order);
  bindAddress(s, 2, rule.remoteIp);
  sqlite3_bind_int(s, 3, rule.remotePort);
  bindAddress(s, 4, rule.localIp);
  sqlite3_bind_int(s, 5, rule.localPort);
  sqlite3_bind_int(s, 6, rule.prot);
  sqlite3_bind_int(s, 7, rule.direction);
  sqlite3_bind_int(s, 8, rule.decision);
  sqlite3_bind_int(s, 9, rule.profileId);
  sqlite3_bind_int(s, 10, rule.enable);
  sqlite3_bind_int(s, 11, rule.IPType);
  sqlite3_bind_int(s, 12, rule.AddrGrpID);
  bindWide(s, 13, rule.name);
  if (!stepLogged(s)) return -1;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

int32_t SettingsDatabase::maxFirewallRuleOrder(int32_t profileId) {
  // Gives -1 for a store that is not open, which keeps that case apart from a profile without
  // rules.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kFwRuleMaxOrder);
  sqlite3_bind_int(s, 1, profileId);
  // The maximum of no rows is NULL, which reads as 0.
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
}

int32_t SettingsDatabase::maxPacketRuleOrder(int32_t profileId) {
  // Here 0 also stands for a store that is not open, so it cannot be told from a profile without
  // packet rules.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kFwPacketRuleMaxOrder);
  sqlite3_bind_int(s, 1, profileId);
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
}

bool SettingsDatabase::updateFirewallRule(const FirewallRule& rule) {
  // Direction and profileId are not bound, so changes to them in the argument do not reach the
  // store. From decision on, the parameter numbers therefore differ from the insert.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwRuleUpdate);
  sqlite3_bind_int(s, 1, rule.order);
  bindAddress(s, 2, rule.remoteIp);
  sqlite3_bind_int(s, 3, rule.remotePort);
  sqlite3_bind_int(s, 4, rule.localPort);
  sqlite3_bind_int(s, 5, rule.prot);
  sqlite3_bind_int(s, 6, rule.decision);
  bindWide(s, 7, rule.processPath);
  sqlite3_bind_int(s, 8, rule.doLog);
  sqlite3_bind_int(s, 9, rule.enable);
  sqlite3_bind_int(s, 10, rule.IPType);
  sqlite3_bind_int(s, 11, rule.AddrGrpID);
  bindWide(s, 12, rule.name);
  sqlite3_bind_int(s, 13, rule.id);
  return stepLogged(s);
}

bool SettingsDatabase::updatePacketRule(const FirewallPacketRule& rule) {
  // As with updateFirewallRule, direction and profileId of the argument are not written; the id
  // comes last, as parameter 12.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwPacketRuleUpdate);
  sqlite3_bind_int(s, 1, rule.order);
  bindAddress(s, 2, rule.remoteIp);
  sqlite3_bind_int(s, 3, rule.remotePort);
  bindAddress(s, 4, rule.localIp);
  sqlite3_bind_int(s, 5, rule.localPort);
  sqlite3_bind_int(s, 6, rule.prot);
  sqlite3_bind_int(s, 7, rule.decision);
  sqlite3_bind_int(s, 8, rule.enable);
  sqlite3_bind_int(s, 9, rule.IPType);
  sqlite3_bind_int(s, 10, rule.AddrGrpID);
  bindWide(s, 11, rule.name);
  sqlite3_bind_int(s, 12, rule.id);
  return stepLogged(s);
}

bool SettingsDatabase::getFirewallRule(int32_t id, FirewallRule& rule) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwRuleGet);
  sqlite3_bind_int(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  // Writes straight into the caller's object, so fields without a column in the selection keep
  // what the caller had in them.
  readRuleColumns(s, rule);
  // Set from the argument, so the id is right even if the selection does not carry it.
  rule.id = id;
  return true;
}

bool SettingsDatabase::getPacketRule(int32_t id, FirewallPacketRule& rule) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwPacketRuleGet);
  sqlite3_bind_int(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  readRuleColumns(s, rule);
  rule.id = id;
  return true;
}

// Returns nothing, so callers do not learn whether the delete worked; the same holds for the other
// rule and packet rule deletes below.
void SettingsDatabase::deleteFirewallRule(int32_t id) { runUnchecked(kFwRuleDelete, id); }

void SettingsDatabase::deletePacketRule(int32_t id) { runUnchecked(kFwPacketRuleDelete, id); }

void SettingsDatabase::deleteFirewallRulesOfProfile(int32_t profileId) {
  runUnchecked(kFwRuleDeleteOfProfile, profileId);
}

void SettingsDatabase::deletePacketRulesOfProfile(int32_t profileId) {
  runUnchecked(kFwPacketRuleDeleteOfProfile, profileId);
}

void SettingsDatabase::deleteAllFirewallRules() { runUnchecked(kFwRuleDeleteAll); }

void SettingsDatabase::deleteAllPacketRules() { runUnchecked(kFwPacketRuleDeleteAll); }

std::vector<FirewallRule> SettingsDatabase::listFirewallRules() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  // No profile id is passed, so each rule's profileId comes from its own row.
  return readRules<FirewallRule>(statement(kFwRuleList));
}

std::vector<FirewallPacketRule> SettingsDatabase::listPacketRules() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  return readRules<FirewallPacketRule>(statement(kFwPacketRuleList));
}

std::vector<FirewallRule> SettingsDatabase::listFirewallRulesOfProfile(int32_t profileId) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kFwRuleListOfProfile);
  sqlite3_bind_int(s, 1, profileId);
  // The same id serves as the bound parameter and as the value put into each returned rule.
  return readRules<FirewallRule>(s, &profileId);
}

std::vector<FirewallPacketRule> SettingsDatabase::listPacketRulesOfProfile(int32_t profileId) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kFwPacketRuleListOfProfile);
  sqlite3_bind_int(s, 1, profileId);
  return readRules<FirewallPacketRule>(s, &profileId);
}

// ---- Networks. ----

int32_t SettingsDatabase::addFirewallNetwork(FirewallNetwork network) {
  // Returns the new row id, or -1 both when the store is not open and when the insert fails;
  // network.id is ignored.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kFwNetworkInsert);
  bindNetworkFields(s, network);
  if (!stepLogged(s)) return -1;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

int32_t SettingsDatabase::addFirewallNetworks(const std::vector<FirewallNetwork>& networks) {
  // Returns a success flag, not an id: 1 when all were stored, also for an empty list, and 0
  // otherwise. One lock covers the whole batch.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  for (const FirewallNetwork& network : networks) {
    // Fetched again for each network, because SQLite rejects new bindings on a statement that was
    // stepped and not reset.
    sqlite3_stmt* s = statement(kFwNetworkInsert);
    bindNetworkFields(s, network);
    // Stops at the first failure without undoing earlier inserts here: if the second of three
    // fails, the first has been inserted and the third is not tried.
    if (!stepLogged(s)) return 0;
  }
  return 1;
}

bool SettingsDatabase::updateFirewallNetwork(FirewallNetwork network) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kFwNetworkUpdate);
  bindNetworkFields(s, network);
  sqlite3_bind_int(s, 5, network.id);
  return stepLogged(s);
}

bool SettingsDatabase::deleteFirewallNetworksOfProfile(int32_t profileId) {
  return runChecked(kFwNetworkDeleteOfProfile, profileId);
}

bool SettingsDatabase::deleteFirewallNetwork(int32_t id) { return runChecked(kFwNetworkDelete, id); }

int32_t SettingsDatabase::deleteAllFirewallNetworks() {
  // The result is a status, not a count of rows: -1 when the store is not open, 0 when the delete
  // fails, 1 when it succeeds.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  if (!stepLogged(statement(kFwNetworkDeleteAll))) return 0;
  return 1;
}

std::vector<FirewallNetwork> SettingsDatabase::listFirewallNetworksOfProfile(int32_t profileId) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kFwNetworkListOfProfile);
  sqlite3_bind_int(s, 1, profileId);
  return readNetworks(s);
}

std::vector<FirewallNetwork> SettingsDatabase::findFirewallNetworks(uint32_t ip, uint32_t subnetMask,
                                                                    uint32_t defaultGW) {
  // Results can belong to different profiles, so look at the profileId of each one.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kFwNetworkFind);
  // The search values need the same signed form as the stored ones: a mask of 0xFFFFFF00 was
  // stored as -256 and would not equal 4294967040.
  bindAddress(s, 1, ip);
  bindAddress(s, 2, subnetMask);
  bindAddress(s, 3, defaultGW);
  return readNetworks(s);
}
