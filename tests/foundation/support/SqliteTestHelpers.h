#pragma once

// Raw SQLite helpers for the database tests: they check the wrapper and the file layer from
// the outside, without going through the code under test.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

inline sqlite3* openThrough(const std::string& path, const char* vfs,
                            int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  EXPECT_EQ(rc, SQLITE_OK) << path << " through " << (vfs ? vfs : "the default layer");
  return db;
}

inline int exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (error ? error : "?");
  sqlite3_free(error);
  return rc;
}

// The first column of the first row as text; "<error N>" when the statement fails.
inline std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) return "<error " + std::to_string(rc) + ">";
  rc = sqlite3_step(statement);
  std::string out;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
  } else if (rc != SQLITE_DONE) {
    out = "<error " + std::to_string(rc) + ">";
  }
  sqlite3_finalize(statement);
  return out;
}

// Opens the file through the layer, runs the query and closes again.
inline std::string scalarIn(const std::string& path, const char* vfs, const std::string& sql) {
  sqlite3* db = openThrough(path, vfs, SQLITE_OPEN_READWRITE);
  const std::string out = scalar(db, sql);
  sqlite3_close(db);
  return out;
}

// Runs `sql` (which must leave a transaction open, with enough changes to spill pages to
// disk) in a child process that is killed with SIGKILL as soon as the statements are done.
// Returns false when the child failed before its transaction was under way.
inline bool killMidTransaction(const std::string& path, const char* vfs, const std::string& sql) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char signal = 0;
  const ssize_t got = ::read(ready[0], &signal, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got == 1;
}

// A big uncommitted transaction over table t(id INTEGER PRIMARY KEY, v TEXT): rewrites every
// second row and appends 4000 long rows, with a cache small enough to spill to disk.
inline std::string bigUncommittedTransaction(const std::string& journalMode) {
  return "PRAGMA journal_mode=" + journalMode +
         "; PRAGMA cache_size=8; BEGIN;"
         "UPDATE t SET v = 'uncommitted-update' WHERE id % 2 = 0;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)"
         " INSERT INTO t(v) SELECT 'uncommitted-' || printf('%0200d', i) FROM n;";
}
