/*
 * Wraps the SQLite C library with owners that release their handles on destruction, and adds
 * start-up, opening, tracing and a few ready-made queries. initialize has to register the
 * scrambling layer before a connection can be opened through it. Statements run by preparing a
 * SqliteStatement on a shared connection and stepping the SqliteQuery it returns. The trace
 * settings are process-wide and may be read while another thread changes them.
 */
#include "foundation/SqliteEasy.h"

#include <mutex>

#include "foundation/CryptoVfs.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"

namespace SqliteEasy {

std::atomic<int> sqlTraceLevel{0};
std::atomic<bool> sqlPlanTrace{false};

namespace {

constexpr sqlite3_int64 kSoftHeapLimit = 32LL * 1024 * 1024;

// The plan filter is a text, so it cannot be atomic; it is read only while plan tracing is on.
std::mutex gPlanFilterMutex;
std::string gPlanFilter;

// Doubles every occurrence of the quote character, so that a name stays one quoted token.
std::string quoted(const std::string& name, char quote) {
  // With a single quote as the quote character, it's becomes 'it''s'.
  std::string out(1, quote);
  for (char c : name) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

}  // namespace

// ---- Exceptions and owners. ----

SqliteException::SqliteException(const std::string& message) : std::logic_error(message) {
  debugTrace("%s", message.c_str());
}

SqliteException::~SqliteException() = default;

const char* SqliteException::what() const noexcept { return std::logic_error::what(); }

SqliteWrapper::~SqliteWrapper() {
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so they must be
  // finalized before the last owner of the connection goes.
  if (connection_ != nullptr) sqlite3_close(connection_);
}

int SqliteWrapper::changes() const { return connection_ ? sqlite3_changes(connection_) : 0; }

SqliteStatementWrapper::~SqliteStatementWrapper() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

// ---- Trace settings. ----

void setSqlTrace(bool planTrace, const std::string& planFilter, int level) {
  {
    std::lock_guard<std::mutex> lock(gPlanFilterMutex);
    gPlanFilter = planFilter;
  }
  sqlTraceLevel.store(level, std::memory_order_relaxed);
  // Stored last with release order: a thread that sees the flag through the acquire load in
  // planTraceSelects also sees the filter and level set before it.
  sqlPlanTrace.store(planTrace, std::memory_order_release);
}

bool planTraceSelects(const std::string& sql) {
  if (!sqlPlanTrace.load(std::memory_order_acquire)) return false;
  // A statement that itself asks for a plan is left out, or tracing it would call for a plan of
  // the plan. The match is case-sensitive.
  if (sql.find("explain query plan") != std::string::npos) return false;
  std::lock_guard<std::mutex> lock(gPlanFilterMutex);
  // "###" selects every statement, and so does an empty filter, since an empty text is found in
  // any string.
  return gPlanFilter == "###" || sql.find(gPlanFilter) != std::string::npos;
}

// ---- Start-up. ----

int initialize(bool makeDefault) {
  // The limit is soft: SQLite frees cached pages to stay below 32 MiB, but exceeds it rather than
  // fail an allocation.
  sqlite3_soft_heap_limit64(kSoftHeapLimit);
  sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
  if (unixVfs == nullptr) return SQLITE_ERROR;
  sqlite3_vfs* crypto = cryptoVfsRecord(unixVfs);
  sqlite3_vfs* current = sqlite3_vfs_find(nullptr);
  if (current == nullptr || current->pAppData == nullptr) return SQLITE_ERROR;
  // The unix open reads this to choose its locking style. Once the layer is the default it
  // hands its own (equal) value back, so the record is never rewritten under a reader.
  if (crypto->pAppData != current->pAppData) crypto->pAppData = current->pAppData;
  return sqlite3_vfs_register(crypto, makeDefault ? 1 : 0);
}

// ---- Connections. ----

std::shared_ptr<SqliteWrapper> openDatabase(const std::string& path, bool sharedCache, bool noMutex, bool readOnly,
                                            const std::string& vfs) {
  // This must come before the open. SQLite would otherwise create an empty database at the missing
  // path, and recoverScrambledCopy, which acts only when nothing is there, would no longer restore
  // the copy.
  recoverScrambledCopy(path);
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sharedCache) flags |= SQLITE_OPEN_SHAREDCACHE;
  if (noMutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be closed; closing a null one does
    // nothing.
    sqlite3_close(db);
    throw SqliteException("Cannot open database: " + path + " error: " + std::to_string(rc));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::make_shared<SqliteWrapper>(db);
}

std::shared_ptr<SqliteWrapper> openDatabaseWide(const std::wstring& path, bool sharedCache, bool noMutex, bool readOnly,
                                                const std::string& vfs) {
  return openDatabase(toUtf8(path), sharedCache, noMutex, readOnly, vfs);
}

// ---- One-shot statements and transactions. ----

bool executeSql(const std::shared_ptr<SqliteWrapper>& connection, const std::string& sql) {
  SqliteStatement statement(connection, sql, true, false);
  SqliteQuery query = statement.execute();
  // One step is made, so a statement that returns a row answers false although it ran.
  return query.step() == SQLITE_DONE;
}

std::unique_ptr<SqliteTransaction> beginTransaction(const std::shared_ptr<SqliteWrapper>& connection) {
  return std::make_unique<SqliteTransaction>(connection);
}

// ---- Further operations. ----

int selectRowsAfter(const std::shared_ptr<SqliteWrapper>& connection, const std::string& table,
                    const std::string& column, int lowerBound, unsigned limit,
                    std::unique_ptr<SqliteQuery>* querySlot) {
  if (querySlot == nullptr) return -1;
  const std::string name = quoted(column, '`');
  // For table t, column id, bound 5 and limit 10 this gives SELECT * FROM 't' WHERE `id` > 5 ORDER
  // BY `id` ASC LIMIT 10. The bound is exclusive, so passing the last value seen fetches the next
  // batch.
  const std::string sql = "SELECT * FROM " + quoted(table, '\'') + " WHERE " + name + " > " +
                          std::to_string(lowerBound) + " ORDER BY " + name + " ASC LIMIT " + std::to_string(limit);
  SqliteStatement statement(connection, sql, false, false);
  *querySlot = std::make_unique<SqliteQuery>(statement.execute());
  return 0;
}

int listTableColumns(const std::shared_ptr<SqliteWrapper>& connection, const std::string& table,
                     std::vector<std::pair<std::string, std::string>>* columns) {
  if (columns == nullptr) return -1;
  SqliteStatement statement(connection, "PRAGMA TABLE_INFO(" + quoted(table, '\'') + ")", true, false);
  SqliteQuery query = statement.execute();
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) {
    // Fields 1 and 2 of a TABLE_INFO row are the column's name and declared type. Pairs are
    // appended to what the list already holds; an unknown table yields no rows and still returns
    // 0.
    columns->emplace_back(query.getText(1), query.getText(2));
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

void checkpointWal(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  const std::string fileName = toUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
  sqlite3* db = nullptr;
  // No VFS is named, so the file goes through the default one, which is the scrambling layer if
  // initialize made it so.
  const int rc = sqlite3_open(toUtf8(path).c_str(), &db);
  if (rc != SQLITE_OK) {
    debugTrace("[SqliteTools] Can not open database %s : %d \n", fileName.c_str(), rc);
  } else if (sqlite3_exec(db, "PRAGMA journal_mode=wal;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    debugTrace("[SqliteTools] PRAGMA journal_mod Failed \n");
  } else {
    // TRUNCATE moves the whole log into the database and then cuts the log file to zero bytes. The
    // null name covers all attached databases.
    const int checkpoint = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (checkpoint == SQLITE_OK) {
      debugTrace("[SqliteTools] Success WAL checkpoint for %s \n", fileName.c_str());
    } else {
      debugTrace("[SqliteTools] Failed WAL checkpoint for %s : %d \n", fileName.c_str(), checkpoint);
    }
  }
  sqlite3_close(db);
}

}  // namespace SqliteEasy
