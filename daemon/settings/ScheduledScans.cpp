/*
 * Stores the table of scheduled scans and answers which of them are due. Apart from the two
 * deletes at the end, the public calls hold statementMutex_ and return empty, false or 0 when the
 * database is not open. The helpers at the top tie column and parameter numbers to fields, so a
 * change to a statement's column order has to be matched there.
 */
#include "settings/SettingsDatabase.h"

#include "foundation/MutexLocker.h"
#include "settings/SqliteColumns.h"

#include <ctime>

using namespace SettingsSql;
using namespace SqliteColumns;

namespace {

// Kinds of schedule above this one are never due.
constexpr int32_t kLastDueScheduleType = 4;

// Columns 0-11 of every selection of the table.
ScheduledScanEntry readEntry(sqlite3_stmt* s) {
  ScheduledScanEntry entry;
  entry.id = sqlite3_column_int(s, 0);
  entry.name = wideColumn(s, 1);
  entry.scan_type = sqlite3_column_int(s, 2);
  entry.add_Date = sqlite3_column_int(s, 3);
  entry.startTime = sqlite3_column_int(s, 4);
  entry.everyTime = sqlite3_column_int(s, 5);
  entry.scanParameter = wideColumn(s, 6);
  entry.scheduleType = sqlite3_column_int(s, 7);
  entry.scheduleData = textColumn(s, 8);
  entry.nextRun = sqlite3_column_int(s, 9);
  entry.lastRun = sqlite3_column_int(s, 10);
  entry.pauseSchedule = sqlite3_column_int(s, 11);
  return entry;
}

// Ends at the first step that gives no row, whatever the reason, so a failed step yields the rows
// read so far and is not logged here.
std::vector<ScheduledScanEntry> readEntries(sqlite3_stmt* s) {
  std::vector<ScheduledScanEntry> entries;
  while (sqlite3_step(s) == SQLITE_ROW) entries.push_back(readEntry(s));
  return entries;
}

// The insert names its columns in another order than the selections and the update do: every
// field is bound to the parameter of its own column, so that a row reads back as written.
void bindInsert(sqlite3_stmt* s, const ScheduledScanEntry& entry) {
  bindWide(s, 1, entry.name);
  sqlite3_bind_int(s, 2, entry.scan_type);
  sqlite3_bind_int(s, 3, entry.add_Date);
  sqlite3_bind_int(s, 4, entry.startTime);
  sqlite3_bind_int(s, 5, entry.everyTime);
  bindWide(s, 6, entry.scanParameter);
  sqlite3_bind_int(s, 7, entry.scheduleType);
  sqlite3_bind_int(s, 8, entry.pauseSchedule);
  bindText(s, 9, entry.scheduleData);
  sqlite3_bind_int(s, 10, entry.nextRun);
  sqlite3_bind_int(s, 11, entry.lastRun);
}

// Here parameter n is column n of the selections for 1 to 11, and the id, column 0 there, is
// parameter 12. So pauseSchedule is 11 here but 8 in bindInsert, which puts scheduleData, nextRun
// and lastRun one place later there.
void bindUpdate(sqlite3_stmt* s, const ScheduledScanEntry& entry) {
  bindWide(s, 1, entry.name);
  sqlite3_bind_int(s, 2, entry.scan_type);
  sqlite3_bind_int(s, 3, entry.add_Date);
  sqlite3_bind_int(s, 4, entry.startTime);
  sqlite3_bind_int(s, 5, entry.everyTime);
  bindWide(s, 6, entry.scanParameter);
  sqlite3_bind_int(s, 7, entry.scheduleType);
  bindText(s, 8, entry.scheduleData);
  sqlite3_bind_int(s, 9, entry.nextRun);
  sqlite3_bind_int(s, 10, entry.lastRun);
  sqlite3_bind_int(s, 11, entry.pauseSchedule);
  sqlite3_bind_int(s, 12, entry.id);
}

}  // namespace

// Both bounds are parameters: the highest kind, 4, and the current time in UTC seconds, the unit
// of nextRun.
std::vector<ScheduledScanEntry> SettingsDatabase::listDueScheduledScans() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kScheduleDue);
  sqlite3_bind_int(s, 1, kLastDueScheduleType);
  sqlite3_bind_int(s, 2, static_cast<int32_t>(time(nullptr)));
  return readEntries(s);
}

std::vector<ScheduledScanEntry> SettingsDatabase::listScheduledScans() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  return readEntries(statement(kScheduleAll));
}

std::vector<ScheduledScanEntry> SettingsDatabase::listScheduledScansByType(int32_t scheduleType) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return {};
  sqlite3_stmt* s = statement(kScheduleByType);
  sqlite3_bind_int(s, 1, scheduleType);
  return readEntries(s);
}

bool SettingsDatabase::findScheduledScanById(int32_t id, ScheduledScanEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScheduleById);
  sqlite3_bind_int(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  entry = readEntry(s);
  return true;
}

// Inserts whatever entry.id says, so an entry read back from the table is not updated by this
// call.
int32_t SettingsDatabase::addScheduledScan(const ScheduledScanEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kScheduleInsert);
  bindInsert(s, entry);
  if (!stepLogged(s)) return 0;
  return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
}

bool SettingsDatabase::updateScheduledScan(const ScheduledScanEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(kScheduleUpdate);
  bindUpdate(s, entry);
  return stepLogged(s);
}

// Gives the id of the saved row, or 0 when nothing was saved. An entry with id -1 is inserted and
// gets a new id; one with id 7 updates row 7 and returns 7, or returns 0 if there is no row 7.
int32_t SettingsDatabase::saveScheduledScan(const ScheduledScanEntry& entry) {
  // The look-up and the write run under one hold of the mutex.
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = nullptr;
  if (entry.id == -1) {
    s = statement(kScheduleInsert);
    bindInsert(s, entry);
    if (!stepLogged(s)) return 0;
    return static_cast<int32_t>(sqlite3_last_insert_rowid(db_));
  }
  s = statement(kScheduleById);
  sqlite3_bind_int(s, 1, entry.id);
  // An UPDATE that matches no row still succeeds in SQLite, so without this look-up a schedule
  // deleted meanwhile would be reported as saved.
  if (sqlite3_step(s) != SQLITE_ROW) return 0;
  s = statement(kScheduleUpdate);
  bindUpdate(s, entry);
  if (!stepLogged(s)) return 0;
  return entry.id;
}

bool SettingsDatabase::deleteScheduledScan(int32_t id) { return runChecked(kScheduleDeleteOne, id); }

// Gives no result, so unlike with deleteScheduledScan a caller cannot tell whether the rows went.
void SettingsDatabase::clearScheduledScans() { runUnchecked(kScheduleDeleteAll); }
