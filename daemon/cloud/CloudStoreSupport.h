#pragma once

// What the two cloud stores share: their clock, the decimal reads of their configuration
// values, the way they keep a statement that cannot be compiled from reaching their callers,
// and how they open their file, read its version and prepare their numbered statements.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Log.h"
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
