// Scrambled storage of database files: telling plain from scrambled files, and converting a
// plain file into the scrambled form without ever leaving the database without a complete
// copy on disk.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/CryptoVfs.h"
#include "foundation/UniqueFd.h"
#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"

namespace SqliteEasy {

namespace {

// The first 16 bytes of every SQLite database file, terminator included.
constexpr unsigned char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr const char* kCopySuffix = "_enc";
// Files that belong to a database and must move with it.
constexpr const char* kSideSuffixes[] = {"-journal", "-wal"};
constexpr int kBackupPagesPerStep = 100;

enum class HeaderForm { None, Plain, Scrambled };

// Reads only the first 16 bytes. Opening the file through SQLite instead would be no test at
// all (some statements never read the file) or would let SQLite act on a scrambled hot
// journal it cannot read, deleting it.
HeaderForm readHeaderForm(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot stall the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return HeaderForm::None;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return HeaderForm::None;
  unsigned char head[sizeof kSqliteHeader];
  ssize_t n;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof head)) return HeaderForm::None;
  if (std::memcmp(head, kSqliteHeader, sizeof head) == 0) return HeaderForm::Plain;
  cryptoApplyKeystream(head, head, sizeof head, 0);
  return std::memcmp(head, kSqliteHeader, sizeof head) == 0 ? HeaderForm::Scrambled : HeaderForm::None;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // Anything but a clear "not there" counts as there: never act on a path we cannot see.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Makes a rename in the file's directory durable.
void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void removeCopyFiles(const std::string& copy) {
  for (const char* suffix : kSideSuffixes) ::unlink((copy + suffix).c_str());
  ::unlink(copy.c_str());
}

// Removes the conversion's copy on every way out except the one that renamed it.
class CopyRemover {
 public:
  explicit CopyRemover(std::string copy) : copy_(std::move(copy)) {}
  ~CopyRemover() {
    if (armed_) removeCopyFiles(copy_);
  }
  CopyRemover(const CopyRemover&) = delete;
  CopyRemover& operator=(const CopyRemover&) = delete;
  void release() { armed_ = false; }

 private:
  std::string copy_;
  bool armed_ = true;
};

// Copies every page of the source connection's main database into the copy, written through
// the scrambling layer. The copy's connection is closed before returning. Throws only when the
// copy cannot be opened (or a statement not prepared).
bool copyDatabase(sqlite3* source, const std::string& copy) {
  std::shared_ptr<SqliteWrapper> target = openDatabase(copy, false, false, false, "crypto");
  executeSql(target, "BEGIN");
  sqlite3_backup* backup = sqlite3_backup_init(target->get(), "main", source, "main");
  if (backup == nullptr) {
    debugTrace("failed to get backup of database.");
    return false;
  }
  const int rc = copyAllPages(backup);
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finish != SQLITE_OK) return false;
  // Only a committed copy may replace the original.
  if (!executeSql(target, "COMMIT;")) {
    debugTrace("couldnt commit encrypted database file: %s", copy.c_str());
    return false;
  }
  return true;
}

// Puts the copy on disk for good before it may replace the original, with the original's
// permission bits.
bool syncCopy(const std::string& copy, const std::string& original) {
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::stat(original.c_str(), &st) == 0) ::fchmod(fd.get(), st.st_mode & 07777);
  return ::fsync(fd.get()) == 0;
}

bool convert(const std::string& path, sqlite3** connectionSlot, bool reopen) {
  if (isScrambledDatabase(path)) return true;

  sqlite3* own = nullptr;
  struct OwnCloser {
    sqlite3*& db;
    ~OwnCloser() {
      if (db != nullptr) sqlite3_close(db);
    }
  } ownCloser{own};
  if (connectionSlot == nullptr && reopen) return false;
  sqlite3** source = connectionSlot != nullptr ? connectionSlot : &own;
  if (*source == nullptr) {
    if (sqlite3_open_v2(path.c_str(), source, SQLITE_OPEN_READONLY, "unix") != SQLITE_OK) {
      sqlite3_close(*source);
      *source = nullptr;
      return false;
    }
  }

  const std::string copy = path + kCopySuffix;
  // A copy found here is left over from an attempt that never replaced the original (which
  // is therefore intact and authoritative): start again from nothing.
  removeCopyFiles(copy);
  CopyRemover remover(copy);
  if (!copyDatabase(*source, copy)) return false;
  if (!syncCopy(copy, path)) {
    debugTrace("couldnt flush encrypted database file: %s", copy.c_str());
    return false;
  }

  // The source lets go of the plain file only now: every failure above leaves the caller's
  // connection open on the untouched original.
  if (sqlite3_close(*source) != SQLITE_OK) {
    debugTrace("couldnt close old database file: %s", path.c_str());
    return false;
  }
  *source = nullptr;

  // rename() replaces the original in one step: at every instant the path holds either the
  // complete plain file or the complete scrambled one.
  if (::rename(copy.c_str(), path.c_str()) != 0) {
    debugTrace("couldnt move/rename encrypted database file: %s", copy.c_str());
    return false;
  }
  remover.release();
  syncDirectoryOf(path);

  if (reopen) {
    if (sqlite3_open_v2(path.c_str(), connectionSlot, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "crypto") !=
        SQLITE_OK) {
      debugTrace("couldnt open encrypted database file: %s", path.c_str());
      sqlite3_close(*connectionSlot);
      *connectionSlot = nullptr;
      return false;
    }
    sqlite3_busy_timeout(*connectionSlot, kBusyTimeoutMs);
  }
  return true;
}

}  // namespace

bool isScrambledDatabase(const std::string& path) {
  recoverScrambledCopy(path);
  return readHeaderForm(path) == HeaderForm::Scrambled;
}

bool recoverScrambledCopy(const std::string& path) {
  if (path.empty() || pathExists(path)) return false;
  const std::string copy = path + kCopySuffix;
  if (readHeaderForm(copy) == HeaderForm::None) return false;
  // The copy's own journal first: should we stop between the renames, the journal already
  // sits where the database will be found next time.
  for (const char* suffix : kSideSuffixes) {
    if (pathExists(copy + suffix) && ::rename((copy + suffix).c_str(), (path + suffix).c_str()) != 0) {
      return false;
    }
  }
  if (::rename(copy.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s | ERROR | Cannot restore database %s from its converted copy.\n", logTimestamp(),
                 path.c_str());
    return false;
  }
  syncDirectoryOf(path);
  std::fprintf(stderr, "%s | INFO  | Database %s restored from its converted copy.\n", logTimestamp(), path.c_str());
  return true;
}

int copyAllPages(sqlite3_backup* backup, int busyRetryLimit, int pauseMs) {
  int busyResults = 0;
  for (;;) {
    const int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      debugTrace("sqlite Backup failed. Its trying again");
      if (++busyResults > busyRetryLimit) {
        debugTrace("sqlite Backup gave up after %d busy results", busyResults);
        return rc;
      }
      sqlite3_sleep(pauseMs);
      continue;
    }
    if (rc == SQLITE_DONE) debugTrace("Database successfully Upgraded.");
    return rc;
  }
}

bool upgradeToScrambledDatabase(const std::string& path, sqlite3** connectionSlot, bool reopen) {
  // The databases that call this must never throw from their open: a copy that cannot be
  // created is a failed conversion, and the original stays as it was.
  try {
    return convert(path, connectionSlot, reopen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s | ERROR | Cannot convert database %s to the scrambled form: %s\n", logTimestamp(),
                 path.c_str(), e.what());
    return false;
  }
}

}  // namespace SqliteEasy
