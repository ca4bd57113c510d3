/*
 * Holds a write transaction open on a connection, running BEGIN, END and ROLLBACK as short-lived
 * statements. A non-null connection_ is the sole mark of an active transaction: it is set only
 * when BEGIN completes and dropped when commit or rollback succeeds. A BEGIN that fails in its
 * step is traced, not thrown, so callers need isActive to notice it.
 */
#include "foundation/SqliteTransaction.h"

#include <utility>

#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"

namespace SqliteEasy {

namespace {

constexpr int kCommitBusyTries = 10;
constexpr int kCommitBusyPauseMs = 1;

}  // namespace

SqliteTransaction::SqliteTransaction(std::shared_ptr<SqliteWrapper> connection) {
  // The connection is copied here because it is still needed for connection_ once BEGIN has
  // completed.
  SqliteStatement begin(connection, std::string("BEGIN IMMEDIATE TRANSACTION;"), true, false);
  SqliteQuery query = begin.execute();
  const int rc = query.step();
  if (rc == SQLITE_DONE) {
    connection_ = std::move(connection);
  } else {
    debugTrace("Error %d on begin transaction.\n", rc);
  }
}

SqliteTransaction::~SqliteTransaction() {
  // A destructor must not throw; a statement that cannot even be prepared leaves the
  // transaction to SQLite, which rolls it back when the connection closes.
  try {
    if (!commit()) rollback();
  } catch (const SqliteException&) {
  }
}

bool SqliteTransaction::commit() {
  if (!connection_) return true;
  SqliteStatement end(connection_, std::string("END TRANSACTION;"), true, false);
  SqliteQuery query = end.execute();
  for (int i = 0;; ++i) {
    // Stepping again needs no reset, since sqlite3_step restarts a statement that ended with
    // SQLITE_BUSY.
    const int rc = query.step();
    if (rc == SQLITE_DONE) {
      // The local statement still holds the connection, so it outlives the handle finalized on
      // return.
      connection_.reset();
      return true;
    }
    if (rc != SQLITE_BUSY) {
      debugTrace("Error %d on commit transaction\n", rc);
      return false;
    }
    debugTrace("Busy on transaction commit, try %d/%d...\n", i + 1, kCommitBusyTries);
    // The tenth try (i is 9) returns without a pause, so at most nine pauses are made.
    if (i + 1 == kCommitBusyTries) return false;
    sqlite3_sleep(kCommitBusyPauseMs);
  }
}

bool SqliteTransaction::rollback() {
  if (!connection_) return true;
  SqliteStatement statement(connection_, std::string("ROLLBACK;"), true, false);
  SqliteQuery query = statement.execute();
  const int rc = query.step();
  if (rc != SQLITE_DONE) {
    debugTrace("Error %d on rollback\n", rc);
    return false;
  }
  debugTrace("Rollback succeeded...\n");
  connection_.reset();
  return true;
}

}  // namespace SqliteEasy
