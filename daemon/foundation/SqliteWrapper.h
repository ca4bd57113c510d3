#pragma once

#include <sqlite3.h>

namespace SqliteEasy {

// One open SQLite connection, always owned through shared pointers. The last owner closes it
// with sqlite3_close (the plain form: a connection that still has unfinalized statements stays
// open rather than being closed under them).
class SqliteWrapper {
 public:
  explicit SqliteWrapper(sqlite3* connection) : connection_(connection) {}
  ~SqliteWrapper();
  SqliteWrapper(const SqliteWrapper&) = delete;
  SqliteWrapper& operator=(const SqliteWrapper&) = delete;

  sqlite3* get() const { return connection_; }
  // Rows changed by the connection's most recent statement.
  int changes() const;

 private:
  sqlite3* connection_;
};

// One prepared statement, owned through shared pointers; the last owner finalizes it.
class SqliteStatementWrapper {
 public:
  explicit SqliteStatementWrapper(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatementWrapper();
  SqliteStatementWrapper(const SqliteStatementWrapper&) = delete;
  SqliteStatementWrapper& operator=(const SqliteStatementWrapper&) = delete;

  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace SqliteEasy
