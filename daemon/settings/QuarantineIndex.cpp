/*
 * Keeps the quarantine index through the prepared statements that SettingsDatabase holds. Apart
 * from registerPathLowering, the members here take statementMutex_, give back a failure or empty
 * value when the database is not open, then bind and step their statement. The listings end in
 * readEntries, which turns result rows into QuarantineEntry values by way of readEntry. The
 * look-up by path depends on SQL and C++ lowering letters alike, which is what the replaced
 * lower() is for.
 */
#include "settings/SettingsDatabase.h"

#include "foundation/MutexLocker.h"
#include "foundation/StringHelpers.h"
#include "settings/SqliteColumns.h"

using namespace SettingsSql;
using namespace SqliteColumns;

namespace {

// Columns are read by position, so a quarantine SELECT handed to this has to yield these ten
// values in this order; a column put in the middle would shift the ones after it.
QuarantineEntry readEntry(sqlite3_stmt* s) {
  QuarantineEntry entry;
  entry.id = sqlite3_column_int(s, 0);
  entry.filename = wideColumn(s, 1);
  entry.filesize = sqlite3_column_int(s, 2);
  entry.originalLocation = wideColumn(s, 3);
  entry.curname = wideColumn(s, 4);
  entry.quarantineDate = sqlite3_column_int(s, 5);
  entry.quarantineDateString = textColumn(s, 6);
  entry.malwareName = wideColumn(s, 7);
  entry.sha256 = textColumn(s, 8);
  entry.fileSha256 = textColumn(s, 9);
  return entry;
}

// A failing step ends the list quietly with the rows read so far.
std::vector<QuarantineEntry> readEntries(sqlite3_stmt* s) {
  std::vector<QuarantineEntry> entries;
  while (sqlite3_step(s) == SQLITE_ROW) entries.push_back(readEntry(s));
  return entries;
}

// SQL lower() of the stored path, done the way the path given to the look-up is lowered, so
// that both sides fold the same letters: SQLite's own folds only ASCII.
void lowerLikeToLowerWide(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The order matters: sqlite3_value_text16 converts the value, and sqlite3_value_bytes16 then
  // gives the size of that UTF-16 text in bytes, so 10 bytes are 5 units.
  const void* units = sqlite3_value_text16(arguments[0]);
  int bytes = sqlite3_value_bytes16(arguments[0]);
  std::string lowered = wideToUtf16(toLowerWide(utf16ToWide(units, bytes / 2)));
  // The two bytes taken off are the UTF-16 terminator at the end of `lowered`, which must not
  // become part of the value. SQLITE_TRANSIENT makes SQLite copy the text before `lowered` goes
  // away.
  sqlite3_result_text16(context, lowered.data(), static_cast<int>(lowered.size()) - 2, SQLITE_TRANSIENT);
}

}  // namespace

// Overrides the one-argument lower() for this connection only, so a newly opened db_ needs the
// call again.
bool SettingsDatabase::registerPathLowering() {
  return sqlite3_create_function_v2(db_, "lower", 1, SQLITE_UTF16 | SQLITE_DETERMINISTIC, nullptr, lowerLikeToLowerWide,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

int32_t SettingsDatabase::addQuarantineEntry(const QuarantineEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return -1;
  sqlite3_stmt* s = statement(kQuarantineInsert);
  bindWide(s, 1, entry.filename);
  sqlite3_bind_int(s, 2, entry.filesize);
  bindWide(s, 3, entry.originalLocation);
  bindWide(s, 4, entry.curname);
  bindWide(s, 5, entry.malwareName);
  bindText(s, 6, entry.sha256);
  bindText(s, 7, entry.fileSha256);
  if (!stepLogged(s)) return -1;
  // Read under the same lock as the insert; otherwise another thread's insert on db_ could change
  // the id in between.
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

bool SettingsDatabase::deleteQuarantineEntry(int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kQuarantineDelete);
  sqlite3_bind_int(s, 1, id);
  // A DELETE that matches nothing still completes, so the change count is what tells an unknown id
  // from a removed row.
  return stepDone(s) && sqlite3_changes(db_) > 0;
}

int32_t SettingsDatabase::lastQuarantineId() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kQuarantineLastId);
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
}

std::vector<QuarantineEntry> SettingsDatabase::listQuarantine() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  return readEntries(statement(kQuarantineAll));
}

std::vector<QuarantineEntry> SettingsDatabase::findQuarantineById(int32_t id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kQuarantineById);
  sqlite3_bind_int(s, 1, id);
  return readEntries(s);
}

std::vector<QuarantineEntry> SettingsDatabase::findQuarantineByLocation(const std::wstring& path) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kQuarantineByLocation);
  bindWide(s, 1, toLowerWide(path));
  return readEntries(s);
}

std::vector<QuarantineEntry> SettingsDatabase::listQuarantineAfter(int32_t afterId, int32_t limit) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  // A limit of -1 means no limit and picks the statement without a second parameter.
  sqlite3_stmt* s = statement(limit == -1 ? kQuarantineAfter : kQuarantineAfterLimited);
  sqlite3_bind_int(s, 1, afterId);
  if (limit != -1) sqlite3_bind_int(s, 2, limit);
  return readEntries(s);
}

// Several rows may share a digest: each match overwrites *record, so the last row stepped stays.
// Without a match *record keeps what the caller put in it.
bool SettingsDatabase::findQuarantineBySha256(QuarantineEntry* record, const std::string& digest) {
  if (record == nullptr) return false;
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kQuarantineBySha256);
  bindText(s, 1, digest);
  while (sqlite3_step(s) == SQLITE_ROW) *record = readEntry(s);
  return true;
}
