#include "cloud/CloudStoreSupport.h"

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

}  // namespace cloudstore
