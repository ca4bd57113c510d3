#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "foundation/SqliteException.h"
#include "foundation/SqliteQuery.h"
#include "foundation/SqliteStatement.h"
#include "foundation/SqliteTransaction.h"
#include "foundation/SqliteWrapper.h"

// The daemon's object layer over SQLite: shared connections, statements, queries,
// transactions, a switchable trace, and the scrambled storage of database files (the "crypto"
// file layer and the conversion of plain files into it). Only opening and preparing throw
// (SqliteException); everything else reports SQLite result codes or false.
namespace SqliteEasy {

// ---- Trace settings (read on every step, reset and execute). ----
// 0 traces only failing steps, 1 also the first step of every query, 2 every step.
extern std::atomic<int> sqlTraceLevel;
// Switches the query-plan and reset tracing of the statements the plan filter selects.
extern std::atomic<bool> sqlPlanTrace;
// Sets the plan-trace switch, the plan filter (a substring of the selected statements' SQL,
// "###" for all; empty selects all) and the level.
void setSqlTrace(bool planTrace, const std::string& planFilter, int level);
// True when the plan and reset tracing applies to a statement with this SQL text: plan
// tracing on, the text not itself a plan statement, and the filter found in it (or "###").
bool planTraceSelects(const std::string& sql);

// ---- Start-up. ----
// Sets the soft heap limit to 32 MiB and registers the "crypto" layer, as the default VFS when
// makeDefault is set. The layer takes over the application data of the current default VFS;
// without any, nothing is registered and 1 (SQLITE_ERROR) is returned. Otherwise the result
// of the registration. May be called again.
int initialize(bool makeDefault);

// ---- Connections. ----
// How long every connection waits out another connection's lock before a statement fails with
// SQLITE_BUSY: a reader in another process must not make a write, and the reports or settings
// it carries, fail at once.
constexpr int kBusyTimeoutMs = 30000;

// The bytes of a database's pages in use (its free pages left out) and its page size: the
// measure the bounded stores keep to, since dropped rows free pages the file keeps.
inline constexpr const char* kUsedPagesSql =
    "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM pragma_freelist_count()), "
    "(SELECT page_size FROM pragma_page_size());";

// Read-write and created when missing unless readOnly; the named VFS or the default one when
// vfs is empty; busy timeout 30000 ms. Throws SqliteException
// ("Cannot open database: <path> error: <code>") on failure.
std::shared_ptr<SqliteWrapper> openDatabase(const std::string& path, bool sharedCache = false, bool noMutex = false,
                                            bool readOnly = false, const std::string& vfs = std::string());
std::shared_ptr<SqliteWrapper> openDatabaseWide(const std::wstring& path, bool sharedCache = false,
                                                bool noMutex = false, bool readOnly = false,
                                                const std::string& vfs = std::string());

// ---- One-shot statements and transactions. ----
// Prepares, executes and steps once: true only when the step gives SQLITE_DONE (a statement
// that yields a row gives false). Prepare errors are thrown.
bool executeSql(const std::shared_ptr<SqliteWrapper>& connection, const std::string& sql);
// A new transaction handed to the caller.
std::unique_ptr<SqliteTransaction> beginTransaction(const std::shared_ptr<SqliteWrapper>& connection);

// ---- Scrambled storage. ----
// True when the file holds a database stored through "crypto": decided from the first 16
// bytes alone (the SQLite header, scrambled), without opening the file through SQLite, so a
// hot journal beside it is never touched. False for a missing, empty or short file, a plain
// database and anything else. Like every open of a database path, it first completes an
// interrupted conversion (see recoverScrambledCopy).
bool isScrambledDatabase(const std::string& path);

// Converts a plain database file in place into the scrambled form; true when the file is
// scrambled afterwards (or already was). The copy is written to path + "_enc", flushed to
// disk and renamed over the original, so a crash or failure at any point leaves either the
// intact original or the complete copy. The source is the connection in *connectionSlot when
// it holds one (closed afterwards, the slot emptied), else the file opened read-only through
// "unix" (into the slot when one is given). With reopen set the slot receives a connection to
// the converted file through "crypto"; reopen without a slot gives false. Never throws: every
// failure, including a copy that cannot be opened, is a false result with a trace or log line.
bool upgradeToScrambledDatabase(const std::string& path, sqlite3** connectionSlot = nullptr, bool reopen = false);

// Completes a conversion that stopped after the original was gone: when nothing exists at
// path but path + "_enc" holds a database, the copy (with a journal of its own) is renamed to
// path and true is returned. Leaves everything alone otherwise.
bool recoverScrambledCopy(const std::string& path);

// The conversion's copy loop: backup steps of 100 pages until done. A busy or locked source
// is retried after a pause of pauseMs, at most busyRetryLimit times. Returns SQLITE_DONE or
// the last failing code.
constexpr int kBackupBusyRetryLimit = 100;
constexpr int kBackupBusyPauseMs = 10;
int copyAllPages(sqlite3_backup* backup, int busyRetryLimit = kBackupBusyRetryLimit, int pauseMs = kBackupBusyPauseMs);

// ---- Further operations. ----
// "SELECT * FROM '<table>' WHERE `<column>` > <lowerBound> ORDER BY `<column>` ASC LIMIT
// <limit>" prepared as a new statement; a new query on it replaces (and deletes) the query in
// *querySlot. 0, or -1 without a slot. Quotes inside the names are doubled, so a name can
// never end its quoting. Prepare errors are thrown.
int selectRowsAfter(const std::shared_ptr<SqliteWrapper>& connection, const std::string& table,
                    const std::string& column, int lowerBound, unsigned limit, std::unique_ptr<SqliteQuery>* querySlot);
// Appends (name, type) of every column of the table. 0 when the listing completed, else the
// last step's code; -1 without a list.
int listTableColumns(const std::shared_ptr<SqliteWrapper>& connection, const std::string& table,
                     std::vector<std::pair<std::string, std::string>>* columns);
// Switches the database to write-ahead logging and truncates its log by a checkpoint; the
// outcome is traced only.
void checkpointWal(const std::wstring& path);

}  // namespace SqliteEasy
