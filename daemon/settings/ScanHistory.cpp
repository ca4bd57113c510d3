/*
 * Keeps the record of scans in the settings database: history rows, and rows for threats and log
 * lines that name their scan by scanId. The methods take the same path: lock statementMutex_,
 * answer 0 or false when the database is not open, fetch the statement, bind, step, and reset it
 * on the way out. Inserts return the new row's id, or 0 on failure, and later calls use that id to
 * finish, close, update or delete the row.
 */
#include "settings/SettingsDatabase.h"

#include "foundation/MutexLocker.h"
#include "settings/SqliteColumns.h"

#include <ctime>

using namespace SettingsSql;
using namespace SqliteColumns;

namespace {

// The scan tables leave no statement open between calls: each is reset again on the way out.
class ResetOnExit {
 public:
  // Declare it after the MutexLocker, as below: locals are destroyed in reverse order, so the
  // reset runs while statementMutex_ is still held. Return values are already computed by then.
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() { sqlite3_reset(statement_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// A busy database gets this many steps of the insert in all, one right after the other.
constexpr int kHistoryInsertSteps = 6;

// The indexes follow the column order of the selections. Texts are copied into the entry, since
// SQLite's column pointers do not outlive the next step or reset.
ScanHistoryEntry readHistory(sqlite3_stmt* s) {
  ScanHistoryEntry entry;
  entry.id = sqlite3_column_int(s, 0);
  entry.type = sqlite3_column_int(s, 1);
  entry.settings = textColumn(s, 2);
  entry.startDate = sqlite3_column_int(s, 3);  // sign-extended from the stored 32 bits
  entry.endDate = sqlite3_column_int(s, 4);
  entry.userName = wideColumn(s, 5);
  entry.userSID = textColumn(s, 6);
  entry.state = sqlite3_column_int(s, 7);
  entry.statistics = textColumn(s, 8);
  return entry;
}

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

}  // namespace

int32_t SettingsDatabase::addScanHistory(const ScanHistoryEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kScanHistoryInsert);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, entry.type);
  bindText(s, 2, entry.settings);
  bindTime(s, 3, entry.startDate);
  bindTime(s, 4, entry.endDate);
  bindWide(s, 5, entry.userName);
  bindText(s, 6, entry.userSID);
  sqlite3_bind_int(s, 7, entry.state);
  bindText(s, 8, entry.statistics);
  int result = sqlite3_step(s);
  // The count starts at 1 because the step above was the first, which leaves five retries. Any
  // result other than busy ends the loop at once.
  for (int steps = 1; result == SQLITE_BUSY && steps < kHistoryInsertSteps; ++steps) result = sqlite3_step(s);
  if (result != SQLITE_DONE) {
    logSqliteError();
    return 0;
  }
  // Read while the mutex is held: the value belongs to the connection, so another insert in
  // between would replace it.
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

bool SettingsDatabase::finishScanHistory(int64_t endDate, int32_t state, const std::string& statistics, int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanHistoryFinish);
  ResetOnExit reset(s);
  bindTime(s, 1, endDate);
  sqlite3_bind_int(s, 2, state);
  bindText(s, 3, statistics);
  sqlite3_bind_int(s, 4, id);
  return stepLogged(s);
}

bool SettingsDatabase::closeScanHistory(int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanHistoryClose);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, now());
  sqlite3_bind_int(s, 2, ScanHistoryEntry::kStateClosed);
  sqlite3_bind_int(s, 3, id);
  return stepLogged(s);
}

// Passes the state to close from (8192) along with the state to write (512), so the check and the
// change are one statement with no gap between them. closeScanHistory binds no such condition.
bool SettingsDatabase::closeScanHistoryInState(int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanHistoryCloseInState);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, now());
  sqlite3_bind_int(s, 2, ScanHistoryEntry::kStateClosedInState);
  sqlite3_bind_int(s, 3, id);
  sqlite3_bind_int(s, 4, ScanHistoryEntry::kStateClosable);
  return stepLogged(s);
}

// The entry is overwritten only when a row is found; on false the caller's values stay as they
// were.
bool SettingsDatabase::getScanHistory(int32_t id, ScanHistoryEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanHistoryGet);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  entry = readHistory(s);
  return true;
}

bool SettingsDatabase::getLatestScanHistory(ScanHistoryEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanHistoryLatest);
  ResetOnExit reset(s);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  entry = readHistory(s);
  return true;
}

// Returns -1 for a null list, 0 on success and SQLite's code when a step fails. Rows are appended,
// so earlier contents stay, as do rows read before a failure. A closed database also gives 0,
// which looks the same as no match.
int SettingsDatabase::listScanHistoryByState(int32_t mask, std::vector<ScanHistoryEntry>* list) {
  if (list == nullptr) return -1;
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kScanHistoryByState);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, mask);
  int result;
  while ((result = sqlite3_step(s)) == SQLITE_ROW) list->push_back(readHistory(s));
  if (result != SQLITE_DONE) {
    logSqliteError();
    return result;
  }
  return 0;
}

int32_t SettingsDatabase::addScanThreat(const ScanThreatEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kScanThreatInsert);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, entry.scanId);
  bindWide(s, 2, entry.path);
  bindWide(s, 3, entry.malwareName);
  sqlite3_bind_int(s, 4, entry.action);
  sqlite3_bind_int(s, 5, entry.result);
  bindTime(s, 6, entry.foundDate);
  // Without this check a failed insert would return the id of an earlier row, because
  // sqlite3_last_insert_rowid keeps its value when an insert fails.
  if (!stepLogged(s)) return 0;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

bool SettingsDatabase::updateScanThreat(int32_t action, int32_t result, int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanThreatUpdate);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, action);
  sqlite3_bind_int(s, 2, result);
  sqlite3_bind_int(s, 3, id);
  return stepLogged(s);
}

// Keyed by the scan's id, where updateScanThreat takes the threat's own id; both are plain
// integers, so the compiler does not catch a mix-up.
bool SettingsDatabase::settleScanThreats(int32_t action, int32_t result, int32_t scanId) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanThreatSettle);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, action);
  sqlite3_bind_int(s, 2, result);
  sqlite3_bind_int(s, 3, scanId);
  return stepLogged(s);
}

bool SettingsDatabase::deleteScanThreat(int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanThreatDelete);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, id);
  return stepLogged(s);
}

bool SettingsDatabase::countUnsettledScanThreats(int32_t scanId, int32_t* count) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScanThreatCountUnsettled);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, scanId);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  // A null count is accepted: the caller then learns just whether the query gave a row.
  if (count != nullptr) *count = sqlite3_column_int(s, 0);
  return true;
}

int32_t SettingsDatabase::addScanLog(const ScanLogEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kScanLogInsert);
  ResetOnExit reset(s);
  sqlite3_bind_int(s, 1, entry.scanId);
  bindTime(s, 2, entry.dateTime);
  sqlite3_bind_int(s, 3, entry.severity);
  sqlite3_bind_int(s, 4, entry.msgId);
  bindWide(s, 5, entry.msgData);
  if (!stepLogged(s)) return 0;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}
