#include "settings/SettingsDatabase.h"

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "settings/SqliteColumns.h"

#include <cstdio>

using namespace SettingsSql;
using namespace SqliteColumns;

// The delete and the inserts commit one by one: a reader in between sees part of the list.
bool SettingsDatabase::setBaitFilePaths(const std::vector<std::wstring>& paths) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_step(statement(kBaitDelete));
  for (const std::wstring& path : paths) {
    sqlite3_stmt* s = statement(kBaitInsert);
    bindWide(s, 1, path);
    if (!stepLogged(s)) return false;
  }
  fprintf(stderr, "%s | INFO  | xxxxxxxx AddBaitFilePath in config Finished seccesfully \n", logTimestamp());
  return true;
}

bool SettingsDatabase::clearBaitFilePaths() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_step(statement(kBaitDelete));
  return true;
}

std::vector<std::wstring> SettingsDatabase::listBaitFilePaths() {
  MutexLocker lock(&statementMutex_);
  std::vector<std::wstring> paths;
  if (!open_.load()) return paths;
  sqlite3_stmt* s = statement(kBaitSelect);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::wstring path = wideColumn(s, 0);
    // Written as UTF-8 whatever the process locale, so that no path drops its line.
    logLine("INFO ", "xxxxxx path in config : %s \n", toUtf8(path).c_str());
    paths.push_back(std::move(path));
  }
  return paths;
}
