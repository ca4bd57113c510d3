#include "cloud/CloudStoreSupport.h"

#include <utility>

#include "foundation/TextEncoding.h"

namespace cloudstore {

std::shared_ptr<SqliteEasy::SqliteWrapper> openStoreFile(const char* store, const std::wstring& path) {
  try {
    return SqliteEasy::openDatabaseWide(path, false, false, false, std::string());
  } catch (const SqliteEasy::SqliteException&) {
    debugTrace("%s: Cannot open database: %s\n", store, toUtf8(path).c_str());
    return nullptr;
  }
}

int readUserVersion(const char* store, const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection) {
  return contained(store, "PRAGMA user_version", -1, [&] {
    SqliteEasy::SqliteStatement pragma(connection, std::string("PRAGMA user_version;"), true, false);
    SqliteEasy::SqliteQuery query = pragma.execute();
    return query.step() == SQLITE_ROW ? query.getInt(0) : -1;
  });
}

bool executeOnce(const char* store, const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection,
                 const std::string& sql) {
  return contained(store, "executeOnce", false, [&] {
    SqliteEasy::SqliteStatement once(connection, sql, true, false);
    SqliteEasy::SqliteQuery query = once.execute();
    return stepDone(query);
  });
}

std::string createTableSql(const std::string& table, const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& column : columns) {
    if (!list.empty()) list += ", ";
    list += column;
  }
  return "CREATE TABLE IF NOT EXISTS '" + table + "' (" + list + ");";
}

void NumberedStatements::prepare(const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection, const char* const* texts,
                                 int count) {
  for (int number = 0; number < count; ++number)
    statements[number] = std::make_shared<SqliteEasy::SqliteStatement>(connection, texts[number], true, false);
  for (const auto& entry : statements) locks[entry.first] = std::make_unique<std::mutex>();
}

StoreFile::StoreFile(const char* name, const std::wstring& path)
    : name_(name), path_(path), connection_(openStoreFile(name, path)), clock_(wallSeconds) {}

StoreFile::~StoreFile() { close(); }

void StoreFile::close() {
  numbered_.clear();
  connection_.reset();
}

void StoreFile::prepare(const char* const* texts, int count) {
  if (isOpen()) numbered_.prepare(connection_, texts, count);
}

void StoreFile::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(wallSeconds); }

std::string StoreFile::readConfig(int select, const std::string& key, const std::string& defaultValue) {
  if (!isOpen()) return defaultValue;
  return contained(name_, "getConfig", defaultValue, [&] {
    std::lock_guard<std::mutex> guard(lock(select));
    SqliteEasy::SqliteQuery query = statement(select).execute();
    query.bindNextText(key);
    if (query.step() != SQLITE_ROW || query.isNull(0)) return defaultValue;
    return query.getText(0);
  });
}

bool StoreFile::replaceConfig(int remove, int removeLock, int insert, int insertLock, const std::string& key,
                              const std::string& value) {
  if (!isOpen()) return false;
  return contained(name_, "setConfig", false, [&] {
    {
      std::lock_guard<std::mutex> guard(lock(removeLock));
      SqliteEasy::SqliteQuery query = statement(remove).execute();
      query.bindNextText(key);
      query.step();
    }
    std::lock_guard<std::mutex> guard(lock(insertLock));
    SqliteEasy::SqliteQuery query = statement(insert).execute();
    query.bindNextText(key);
    query.bindNextText(value);
    return stepDone(query);
  });
}

}  // namespace cloudstore
