/*
 * Reads and edits the uid and path rows of the settings database through statements fetched by id.
 * The counting, listing and adding methods take statementMutex_ before they look at open_ and hold
 * it until the last step, so on a database that is not open they give 0, an empty list or no
 * change. The two deletes go through runUnchecked.
 */
#include "settings/SettingsDatabase.h"

#include "foundation/MutexLocker.h"
#include "settings/SqliteColumns.h"

using namespace SettingsSql;
using namespace SqliteColumns;

int32_t SettingsDatabase::countUidPaths() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return 0;
  sqlite3_stmt* s = statement(kUidCount);
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
}

std::vector<UidPathEntry> SettingsDatabase::listUidPaths() {
  MutexLocker lock(&statementMutex_);
  std::vector<UidPathEntry> entries;
  if (!open_.load()) return entries;
  sqlite3_stmt* s = statement(kUidAll);
  while (sqlite3_step(s) == SQLITE_ROW) entries.push_back(UidPathEntry{sqlite3_column_int(s, 0), wideColumn(s, 1)});
  return entries;
}

void SettingsDatabase::addUidPath(const UidPathEntry& entry) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return;
  sqlite3_stmt* s = statement(kUidInsert);
  sqlite3_bind_int(s, 1, entry.uid);
  bindWide(s, 2, entry.path);
  sqlite3_step(s);
}

void SettingsDatabase::addUidPaths(const std::vector<UidPathEntry>& entries) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return;
  // The kBegin and kEnd steps bracket the inserts under one hold of the lock; a row that fails to
  // insert does not stop the rest.
  sqlite3_step(statement(kBegin));
  for (const UidPathEntry& entry : entries) {
    sqlite3_stmt* s = statement(kUidInsert);
    sqlite3_bind_int(s, 1, entry.uid);
    bindWide(s, 2, entry.path);
    sqlite3_step(s);
  }
  sqlite3_step(statement(kEnd));
}

void SettingsDatabase::deleteUidPath(int32_t uid) { runUnchecked(kUidDeleteByUid, uid); }

void SettingsDatabase::clearUidPaths() { runUnchecked(kUidDeleteAll); }
