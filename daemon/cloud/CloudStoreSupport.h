#pragma once

// What the two cloud stores share: their clock, the decimal reads of their configuration
// values, the way they keep a statement that cannot be compiled from reaching their callers,
// and how they open their file, read its version and prepare their numbered statements.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/Portability.h"
#include "foundation/SqliteEasy.h"
#include "foundation/SqliteException.h"

namespace cloudstore {

// Seconds since the epoch; tests put their own clock in its place.
using Clock = std::function<int64_t()>;

inline int64_t wallSeconds() { return currentTime(kTimeSeconds); }

// The leading decimal number of a stored value; 0 for an empty text or one that starts with no
// number, so a damaged value restarts its counter rather than stopping the store.
inline int64_t parseDecimal64(const std::string& text) {
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

inline uint64_t parseDecimalUnsigned(const std::string& text) {
  return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// A statement that cannot be compiled (a damaged or foreign file, a schema that is not ours)
// ends only the operation that met it: its locks are released by the unwinding, one trace line
// names the store and the operation, and the caller gets the answer of a closed store. Callers
// are the sending loops and publishing threads, which must keep running.
template <typename Result, typename Body>
Result contained(const char* store, const char* operation, Result closed, Body&& body) {
  try {
    return body();
  } catch (const SqliteEasy::SqliteException& failure) {
    debugTrace("%s: %s failed, answering as a closed store: %s\n", store, operation, failure.what());
    return closed;
  }
}

template <typename Body>
void containedVoid(const char* store, const char* operation, Body&& body) {
  try {
    body();
  } catch (const SqliteEasy::SqliteException& failure) {
    debugTrace("%s: %s failed, answering as a closed store: %s\n", store, operation, failure.what());
  }
}

// The store's file through the default file layer; null (and one trace line naming the store)
// when it cannot be opened, and the store then stays closed for its whole life.
std::shared_ptr<SqliteEasy::SqliteWrapper> openStoreFile(const char* store, const std::wstring& path);

// The file's schema version, or -1 when the file cannot be read as a database at all (it then
// fails at compile time), so it is refused like any other unknown version.
int readUserVersion(const char* store, const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection);

// One statement run to its end outside the numbered set; false when it fails.
bool executeOnce(const char* store, const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection,
                 const std::string& sql);

inline bool stepDone(SqliteEasy::SqliteQuery& query) { return query.step() == SQLITE_DONE; }

// Each store's journal is cut back to this many bytes whenever it is written back: without it
// the journal keeps the size of the largest run of writes it ever held.
inline constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=16777216;";

std::string createTableSql(const std::string& table, const std::vector<std::string>& columns);

// Each numbered statement with a mutex of its own.
struct NumberedStatements {
  std::map<int, std::shared_ptr<SqliteEasy::SqliteStatement>> statements;
  std::map<int, std::unique_ptr<std::mutex>> locks;

  void prepare(const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection, const char* const* texts, int count);
  void clear() {
    statements.clear();
    locks.clear();
  }
  std::mutex& lock(int number) { return *locks.at(number); }
  SqliteEasy::SqliteStatement& statement(int number) { return *statements.at(number); }
};

class StoreFile;

// Most and kept amounts of a store's event or record table: id positions (rows and the gaps a
// purge left, so that the count is the cheap span of ids), and bytes of data (the file's pages
// in use, indexes included).
struct Bound {
  int64_t maxRows = 0;
  int64_t keptRows = 0;
  int64_t maxBytes = 0;
  int64_t keptBytes = 0;
  // Rows added between two looks at the amounts.
  int checkEvery = 64;
};

// The numbered statements a bound runs, each under the lock of its number except where said:
// the span of ids ("SELECT MIN(id), MAX(id)"), the bytes of the pages in use and the page size
// (SqliteEasy::kUsedPagesSql), the count of rows below an id and the delete of rows below an id (run under
// `deleteLock` as well).
struct BoundStatements {
  int span;
  int usedPages;
  int countBelow;
  int deleteBelow;
  int deleteLock;
};

// A store's bound, applied as rows are written rather than only by its purge: every
// Bound::checkEvery rows added, a table past its rows or bytes drops its oldest rows, whatever
// they are, until it is back within the kept amounts, and one line says how many went. Dropped
// rows leave their pages free for the next ones, so the file stops growing near the bound.
class BoundKeeper {
 public:
  BoundKeeper(const char* fileName, const Bound& bound, const BoundStatements& statements);

  void set(const Bound& bound);
  // Counts rows added; true when the store is due a look at its amounts.
  bool added(int rows = 1);
  // Drops the oldest rows while the store is past its bound; the number dropped.
  int64_t keep(StoreFile& file);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  const char* fileName_;
  BoundStatements statements_;
  std::mutex mutex_;  // bound_ and addedSinceLook_
  Bound bound_;
  int addedSinceLook_ = 0;
  std::atomic<uint64_t> dropped_{0};
  // One user's flood can make a store drop rows again and again: a line a minute, each with
  // the running total, says it all.
  LogThrottle lines_{std::chrono::seconds(60)};
};

// One store's file and what each of its operations goes through: the connection, the numbered
// statements, the clock of its row dates, and whether it is open. A store whose file could not
// be opened, or that refused what it found there, is closed for the rest of its life.
class StoreFile {
 public:
  // Opens the file through the default file layer; closed (one trace line naming the store)
  // when it cannot. The name heads every trace line of the store's failures.
  StoreFile(const char* name, const std::wstring& path);
  // The statements go before the connection they were compiled on.
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const char* name() const { return name_; }
  const std::wstring& path() const { return path_; }
  bool isOpen() const { return connection_ != nullptr; }
  const std::shared_ptr<SqliteEasy::SqliteWrapper>& connection() const { return connection_; }
  void close();

  // The file's schema version, or -1 when it cannot be read.
  int readVersion() const { return readUserVersion(name_, connection_); }
  // Runs one text once without a lock; false when closed or when it fails.
  bool executeOnce(const std::string& sql) const {
    return isOpen() && cloudstore::executeOnce(name_, connection_, sql);
  }
  // Compiles the numbered statements of an open store.
  void prepare(const char* const* texts, int count);
  std::mutex& lock(int number) { return numbered_.lock(number); }
  SqliteEasy::SqliteStatement& statement(int number) { return numbered_.statement(number); }

  int64_t now() const { return clock_(); }
  // An empty clock restores the wall clock.
  void setClock(Clock clock);

  // A configuration value read with the numbered select of one key; the default when the store
  // is closed, the key is missing or its value is NULL.
  std::string readConfig(int select, const std::string& key, const std::string& defaultValue);
  // Replaces a configuration value: the numbered delete of the key, then the insert, each under
  // the lock given for it. True when the insert completed.
  bool replaceConfig(int remove, int removeLock, int insert, int insertLock, const std::string& key,
                     const std::string& value);

 private:
  const char* name_;
  std::wstring path_;
  std::shared_ptr<SqliteEasy::SqliteWrapper> connection_;
  NumberedStatements numbered_;
  Clock clock_;
};

}  // namespace cloudstore
