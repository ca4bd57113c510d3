#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/SqliteWrapper.h"

namespace SqliteEasy {

// One execution of a prepared statement: binds, steps and column reads. Bind indexes count
// from 1 and column indexes from 0, as in SQLite. A query shares the statement's handle but
// not the connection, so it keeps the statement alive after its SqliteStatement is gone. All
// queries of one statement share one SQLite handle: use one at a time.
class SqliteQuery {
 public:
  SqliteQuery() = default;
  SqliteQuery(std::shared_ptr<SqliteStatementWrapper> handle, std::string sql);
  // Copying shares the handle and starts a fresh execution (bind index 1).
  SqliteQuery(const SqliteQuery& other);
  SqliteQuery(SqliteQuery&& other) noexcept;
  // Resets this query first, then shares the other's handle; the bind index is 1.
  SqliteQuery& operator=(const SqliteQuery& other);
  SqliteQuery& operator=(SqliteQuery&& other) noexcept;
  ~SqliteQuery();

  // Binds return SQLite's result code (SQLITE_MISUSE without a handle). Text binds end at the
  // text's first NUL; SQLite copies every value. "Next" binds use the next bind index and
  // then raise it by one.
  int bindNull(int index);
  int bindNextNull();
  int bindInt(int index, int32_t value);
  int bindNextInt(int32_t value);
  int bindInt64(int index, int64_t value);
  int bindNextInt64(int64_t value);
  int bindDouble(int index, double value);
  int bindNextDouble(double value);
  int bindText(int index, const std::string& value);
  int bindNextText(const std::string& value);
  // Bound as UTF-16: each element's low 16 bits become one unit, up to the first zero unit.
  int bindWide(int index, const std::wstring& value);
  int bindNextWide(const std::wstring& value);
  int bindBlob(int index, const void* data, int32_t length);
  int bindNextBlob(const void* data, int32_t length);

  int32_t getInt(int column) const;
  int64_t getInt64(int column) const;
  double getDouble(int column) const;
  // Up to the value's first NUL; empty for NULL.
  std::string getText(int column) const;
  // The default for NULL, else getText (an empty TEXT value stays empty).
  std::string getTextOr(int column, const std::string& fallback) const;
  // One element per UTF-16 unit (a character outside the basic plane gives a surrogate pair).
  std::wstring getWide(int column) const;
  std::wstring getWideOr(int column, const std::wstring& fallback) const;
  // Every byte of the value, zero bytes kept.
  std::string getBlob(int column) const;
  bool isNull(int column) const;
  int columnType(int column) const;
  int columnCount() const;
  std::string columnName(int column) const;
  // Index of the first result column whose name equals `name` byte for byte; -1 when none.
  int columnIndex(const std::string& name) const;

  // One sqlite3_step, timed and traced by the trace settings; returns SQLite's code.
  int step();
  // sqlite3_reset and sqlite3_clear_bindings; the next bind index goes back to 1. The step
  // counter keeps counting.
  void reset();

  bool hasHandle() const { return handle_ != nullptr; }
  sqlite3_stmt* handle() const { return handle_ ? handle_->get() : nullptr; }
  const std::string& sql() const { return sql_; }

 private:
  std::shared_ptr<SqliteStatementWrapper> handle_;
  int nextBindIndex_ = 1;
  std::string sql_;
  int stepCount_ = 0;
};

}  // namespace SqliteEasy
