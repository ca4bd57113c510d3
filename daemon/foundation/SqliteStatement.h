#pragma once

#include <memory>
#include <string>

#include "foundation/SqliteQuery.h"
#include "foundation/SqliteWrapper.h"

namespace SqliteEasy {

// A statement that is prepared once and executed many times through queries. Preparing waits
// out a busy database; any other failure throws SqliteException.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  // Prepares at once unless deferPrepare is set; a prepare failure leaves the constructor.
  SqliteStatement(std::shared_ptr<SqliteWrapper> connection, const std::string& sql, bool deferPrepare = false,
                  bool persistent = false);
  SqliteStatement(std::shared_ptr<SqliteWrapper> connection, const std::wstring& sql, bool deferPrepare = false,
                  bool persistent = false);
  ~SqliteStatement();

  // True at once when prepared; otherwise prepares (SQLITE_PREPARE_PERSISTENT with the
  // persistent flag) and returns true, or throws.
  bool prepare();
  // Drops the handle and takes the new text, connection and flag; true when deferred, else
  // the result of prepare.
  bool reassign(std::shared_ptr<SqliteWrapper> connection, const std::string& sql, bool deferPrepare = false,
                bool persistent = false);
  bool reassign(std::shared_ptr<SqliteWrapper> connection, const std::wstring& sql, bool deferPrepare = false,
                bool persistent = false);
  // Prepares when needed and returns a new query on the handle (bind index 1).
  SqliteQuery execute();
  // Drops the handle, then the connection, and empties the text.
  void clear();
  bool isPrepared() const { return handle_ != nullptr; }
  const std::string& sql() const { return sql_; }

 private:
  // Declared in this order so that destruction releases handle, connection, then text.
  std::string sql_;
  std::shared_ptr<SqliteWrapper> connection_;
  std::shared_ptr<SqliteStatementWrapper> handle_;
  bool persistent_ = false;
};

}  // namespace SqliteEasy
