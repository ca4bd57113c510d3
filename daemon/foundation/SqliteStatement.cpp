/*
 * Compiles SQL text into a shared sqlite3_stmt and hands out queries on it. The text and
 * connection are stored first, and compiling happens at once or, when deferred, on the first
 * execute. Queries own the handle too, so clearing or reassigning a statement finalizes the
 * sqlite3_stmt only when the last query on it is gone.
 */
#include "foundation/SqliteStatement.h"

#include <utility>

#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"

namespace SqliteEasy {

namespace {

constexpr int kPrepareBusyPauseMs = 10;

// The statement's query plan, one trace line per plan row. A plan that cannot be prepared is
// only a missing diagnostic: its exception has traced itself and goes no further.
void tracePlan(const std::shared_ptr<SqliteWrapper>& connection, const std::string& sql) {
  try {
    // Deferred, so that a prepare failure arises in execute. That nested execute does not trace a
    // plan again, because planTraceSelects turns down plan statements.
    SqliteStatement plan(connection, "explain query plan " + sql, true, false);
    SqliteQuery query = plan.execute();
    debugTrace("[SQL] [QP] QUERY : %s \n", sql.c_str());
    while (query.step() == SQLITE_ROW) {
      // Column 3 of a query plan row is its readable detail text.
      debugTrace("[SQL] [QP]     PLAN: %s \n", query.isNull(3) ? "(null)" : query.getText(3).c_str());
    }
  } catch (const SqliteException&) {
  }
}

}  // namespace

SqliteStatement::SqliteStatement(std::shared_ptr<SqliteWrapper> connection, const std::string& sql, bool deferPrepare,
                                 bool persistent)
    : sql_(sql), connection_(std::move(connection)), persistent_(persistent) {
  if (!deferPrepare) prepare();
}

SqliteStatement::SqliteStatement(std::shared_ptr<SqliteWrapper> connection, const std::wstring& sql, bool deferPrepare,
                                 bool persistent)
    : SqliteStatement(std::move(connection), toUtf8(sql), deferPrepare, persistent) {}

SqliteStatement::~SqliteStatement() { clear(); }

bool SqliteStatement::prepare() {
  if (handle_) return true;
  sqlite3* db = connection_ ? connection_->get() : nullptr;
  for (;;) {
    sqlite3_stmt* statement = nullptr;
    const int rc = persistent_
                       ? sqlite3_prepare_v3(db, sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
                       : sqlite3_prepare_v2(db, sql_.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      handle_ = std::make_shared<SqliteStatementWrapper>(statement);
      return true;
    }
    // Retried without a limit of tries, so the calling thread blocks here until the database is
    // free.
    if (rc == SQLITE_BUSY) {
      debugTrace("Prepare busy while compiling statement: %s, Retrying...", sql_.c_str());
      sqlite3_sleep(kPrepareBusyPauseMs);
      continue;
    }
    // Built before the finalize below, as further SQLite calls may replace the connection's error
    // text. Without a connection only the code's general text is available.
    const std::string message =
        "Error while compiling statement: " + sql_ + ", Error: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_finalize(statement);
    throw SqliteException(message);
  }
}

bool SqliteStatement::reassign(std::shared_ptr<SqliteWrapper> connection, const std::string& sql, bool deferPrepare,
                               bool persistent) {
  // Released while the old connection is still held, because sqlite3_close refuses to close a
  // connection with unfinalized statements.
  handle_.reset();
  sql_ = sql;
  if (connection_ != connection) connection_ = std::move(connection);
  persistent_ = persistent;
  // If prepare throws, the new text and connection stay in place without a handle, and a later
  // execute tries again.
  return deferPrepare ? true : prepare();
}

bool SqliteStatement::reassign(std::shared_ptr<SqliteWrapper> connection, const std::wstring& sql, bool deferPrepare,
                               bool persistent) {
  return reassign(std::move(connection), toUtf8(sql), deferPrepare, persistent);
}

SqliteQuery SqliteStatement::execute() {
  prepare();
  // The plan is traced on every execute, not only when the statement is first prepared.
  if (planTraceSelects(sql_)) tracePlan(connection_, sql_);
  return SqliteQuery(handle_, sql_);
}

void SqliteStatement::clear() {
  handle_.reset();
  connection_.reset();
  sql_.clear();
}

}  // namespace SqliteEasy
