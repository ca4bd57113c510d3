/*
 * Opens the SQLite file of a store, runs its numbered statements and drops the oldest rows of a
 * table that has outgrown its bound. StoreFile opens the connection, prepare fills the statements
 * and their locks, and later operations take the lock of a number before they execute its
 * statement. On an open store prepare must therefore come before any configuration call or
 * BoundKeeper::keep. A SqliteException inside an operation ends that operation with the answer of
 * a closed store. BoundKeeper counts added rows on its own and does its SQL through the StoreFile
 * it is handed.
 */
#include "cloud/CloudStoreSupport.h"

#include <algorithm>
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
    // A new database answers 0, so -1 stays distinct from a readable file without a version.
    return query.step() == SQLITE_ROW ? query.getInt(0) : -1;
  });
}

bool executeOnce(const char* store, const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection,
                 const std::string& sql) {
  return contained(store, "executeOnce", false, [&] {
    SqliteEasy::SqliteStatement once(connection, sql, true, false);
    SqliteEasy::SqliteQuery query = once.execute();
    // Success means done at the first step, so a text that yields a row, such as a SELECT, answers
    // false.
    return stepDone(query);
  });
}

// The table "t" with the columns "a INT" and "b TEXT" gives CREATE TABLE IF NOT EXISTS 't' (a INT,
// b TEXT);. The parts are inserted as they are and must already be valid SQL.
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
  // The position in texts is the statement's number, so reordering the array renumbers the
  // statements for every caller.
  for (int number = 0; number < count; ++number)
    statements[number] = std::make_shared<SqliteEasy::SqliteStatement>(connection, texts[number], true, false);
  for (const auto& entry : statements) locks[entry.first] = std::make_unique<std::mutex>();
}

StoreFile::StoreFile(const char* name, const std::wstring& path)
    : name_(name), path_(path), connection_(openStoreFile(name, path)), clock_(wallSeconds) {}

StoreFile::~StoreFile() { close(); }

// Destroys the mutexes along with the statements, so no other thread may still be inside an
// operation.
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
    // Declared before the query, so the query is destroyed first and the statement is finished
    // with before another thread can take it.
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
      // This lock is released before the insert takes its own, so removeLock and insertLock may be
      // the same number. Holding both at once would then lock one std::mutex twice.
      std::lock_guard<std::mutex> guard(lock(removeLock));
      SqliteEasy::SqliteQuery query = statement(remove).execute();
      query.bindNextText(key);
      // The result is ignored: a key without a row is normal, and the insert alone decides the
      // answer.
      query.step();
    }
    std::lock_guard<std::mutex> guard(lock(insertLock));
    SqliteEasy::SqliteQuery query = statement(insert).execute();
    query.bindNextText(key);
    query.bindNextText(value);
    return stepDone(query);
  });
}

namespace {

// Rows differ in size, so a cut by bytes is measured again after it: a few rounds at most.
constexpr int kByteRounds = 8;
// The least share of the ids one cut by bytes drops, so that it never creeps row by row.
constexpr int64_t kLeastShare = 64;

}  // namespace

BoundKeeper::BoundKeeper(const char* fileName, const Bound& bound, const BoundStatements& statements)
    : fileName_(fileName), statements_(statements), bound_(bound) {}

void BoundKeeper::set(const Bound& bound) {
  std::lock_guard<std::mutex> guard(mutex_);
  bound_ = bound;
  bound_.checkEvery = std::max(1, bound_.checkEvery);
  addedSinceLook_ = 0;
}

// With checkEvery at 64, the 64th single row answers true and restarts the count. Rows beyond the
// threshold are not carried over: 100 rows at once also leave 0.
bool BoundKeeper::added(int rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  addedSinceLook_ += rows;
  if (addedSinceLook_ < bound_.checkEvery) return false;
  addedSinceLook_ = 0;
  return true;
}

// Works in rounds of measuring, choosing an id to cut below and deleting. The bound is copied
// first, so added and set do not wait on mutex_ while the SQL runs.
int64_t BoundKeeper::keep(StoreFile& file) {
  if (!file.isOpen()) return 0;
  Bound bound;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    bound = bound_;
  }
  int64_t dropped = 0;
  int64_t idsLeft = 0;
  int64_t bytesLeft = 0;
  containedVoid(file.name(), "keepWithinBound", [&] {
    const BoundStatements& number = statements_;
    // Held through all rounds, so two calls on the same file cannot cut at the same time.
    std::lock_guard<std::mutex> spanGuard(file.lock(number.span));
    // Rounds 0 to 7 may delete; round 8 only measures.
    for (int round = 0; round <= kByteRounds; ++round) {
      SqliteEasy::SqliteQuery span = file.statement(number.span).execute();
      // MIN of an empty table is NULL, which ends the work.
      if (span.step() != SQLITE_ROW || span.isNull(0)) return;
      const int64_t lowest = span.getInt64(0);
      const int64_t highest = span.getInt64(1);
      span.reset();
      // Stays -1 if no page figures come back; that exceeds no byte bound, so only the row bound
      // can then cut.
      int64_t bytes = -1;
      {
        std::lock_guard<std::mutex> pagesGuard(file.lock(number.usedPages));
        SqliteEasy::SqliteQuery pages = file.statement(number.usedPages).execute();
        if (pages.step() == SQLITE_ROW) bytes = pages.getInt64(0) * pages.getInt64(1);
      }
      const int64_t ids = highest - lowest + 1;
      idsLeft = ids;
      bytesLeft = bytes;
      if (round == kByteRounds) return;  // the last round only measures, for the line
      int64_t cutBelow = lowest;
      // With ids 1 to 1200, maxRows 1000 and keptRows 800, the cut is below 401 and leaves 401 to
      // 1200.
      if (ids > bound.maxRows) cutBelow = std::max(cutBelow, highest - bound.keptRows + 1);
      // Once a cut by bytes began, it goes on down to the kept bytes.
      const bool overBytes = bytes > bound.maxBytes || (dropped > 0 && bytes > bound.keptBytes);
      if (overBytes) {
        // The oldest share of the ids that holds the excess, were rows all of a size.
        const double excess =
            static_cast<double>(bytes - std::min(bound.keptBytes, bytes)) / static_cast<double>(bytes);
        // With ids 1 to 1000, 100 MB used and 75 MB kept, the excess is 0.25 and the share 251, so
        // ids 1 to 251 go. The added one guarantees progress when fewer than 64 ids remain.
        const int64_t share = std::max<int64_t>(ids / kLeastShare, static_cast<int64_t>(ids * excess)) + 1;
        cutBelow = std::max(cutBelow, std::min(highest + 1, lowest + share));
      }
      if (cutBelow <= lowest) return;
      // Counted before the delete, because gaps in the ids would make cutBelow - lowest too high.
      int64_t doomed = 0;
      {
        std::lock_guard<std::mutex> countGuard(file.lock(number.countBelow));
        SqliteEasy::SqliteQuery count = file.statement(number.countBelow).execute();
        count.bindNextInt64(cutBelow);
        if (count.step() == SQLITE_ROW) doomed = count.getInt64(0);
      }
      std::lock_guard<std::mutex> writeGuard(file.lock(number.deleteLock));
      // Deferred because the two numbers may be equal, and then writeGuard already holds this
      // mutex.
      std::unique_lock<std::mutex> deleteGuard(file.lock(number.deleteBelow), std::defer_lock);
      if (number.deleteBelow != number.deleteLock) deleteGuard.lock();
      SqliteEasy::SqliteQuery cut = file.statement(number.deleteBelow).execute();
      cut.bindNextInt64(cutBelow);
      // A failed delete adds nothing to the total; rows dropped in earlier rounds are still
      // reported.
      if (!stepDone(cut)) return;
      dropped += doomed;
    }
  });
  if (dropped == 0) return 0;
  const uint64_t total = dropped_ += static_cast<uint64_t>(dropped);
  uint64_t heldBack = 0;
  // The MB figures are bytes shifted right by 20, so they round down, and an unknown size of -1
  // prints as 0.
  if (lines_.admit("dropped", &heldBack))
    logLine("INFO ",
            "Store %s kept within its bound of %lld rows and %lld MB: dropped its %lld oldest rows, %llu so far "
            "(%lld rows and %lld MB left)%s\n",
            fileName_, static_cast<long long>(bound.maxRows), static_cast<long long>(bound.maxBytes >> 20),
            static_cast<long long>(dropped), static_cast<unsigned long long>(total), static_cast<long long>(idsLeft),
            static_cast<long long>(std::max<int64_t>(0, bytesLeft) >> 20), heldBackNote(heldBack).c_str());
  return dropped;
}

}  // namespace cloudstore
