#include "settings/SettingsDatabase.h"

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/SqliteEasy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace SettingsSql;

void (*SettingsDatabase::writeStepHook)(const char* step) = nullptr;

namespace {

// The file holds secrets (passwords, tokens, proxy credentials): only its owner may read it.
// A file that is missing is created empty with that mode, which SQLite takes as a new database
// and whose mode its journal inherits.
void restrictFileMode(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
    fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

// The data directory is made when missing and kept closed to other users. A shared directory
// (sticky, as /tmp) or one owned by someone else is not ours to change.
void restrictDirectoryMode(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st {};
  if (stat(directory.c_str(), &st) != 0) {
    if (errno == ENOENT) mkdir(directory.c_str(), 0700);
    return;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0)
    chmod(directory.c_str(), st.st_mode & 07700);
}

}  // namespace

SettingsDatabase* SettingsDatabase::instance() {
  // Made on the service body's first call, before any other thread exists; never destroyed.
  static SettingsDatabase* const database = new SettingsDatabase();
  return database;
}

SettingsDatabase::SettingsDatabase() = default;

SettingsDatabase::~SettingsDatabase() {
  {
    std::unique_lock cacheLock(cacheMutex_);
    MutexLocker statementLock(&statementMutex_);
    saveAll();
    if (open_.load()) {
      for (sqlite3_stmt*& s : statements_) {
        sqlite3_finalize(s);
        s = nullptr;
      }
      closeConnection();
      open_.store(false);
    }
  }
  // Ended, not left behind: a mutex later made at the same address (a database of a later
  // test, on the stack) must not inherit this one's lock order in the thread checker.
  pthread_mutex_destroy(&statementMutex_);
}

void SettingsDatabase::hook(const char* step) {
  if (writeStepHook) writeStepHook(step);
}

void SettingsDatabase::logSqliteError() {
  fprintf(stderr, "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\"\n", logTimestamp(),
          sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

bool SettingsDatabase::openConnection(const char* vfsName) {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfsName) != SQLITE_OK)
    return false;
  sqlite3_busy_timeout(db_, SqliteEasy::kBusyTimeoutMs);
  return true;
}

void SettingsDatabase::closeConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SettingsDatabase::protectFiles() {
  restrictDirectoryMode(path_);
  restrictFileMode(path_, true);
  restrictFileMode(path_ + "-journal", false);
}

void SettingsDatabase::open(const char* path) { open(std::string(path != nullptr ? path : "")); }

void SettingsDatabase::open(const std::string& path) {
  if (open_.load()) return;
  path_ = path;
  protectFiles();

  const char* vfsName = SqliteEasy::isScrambledDatabase(path_) ? "crypto" : "unix";
  if (!openConnection(vfsName)) {
    logSqliteError();
    closeConnection();
    return;
  }
  // The check never blocks the open and repairs nothing: a damaged file is used as it is.
  if (!checkIntegrity()) {
    closeConnection();
    if (!openConnection(vfsName)) {
      logSqliteError();
      closeConnection();
      return;
    }
  }
  int version = readVersion();
  if (version == -2) {
    logSqliteError();
    closeConnection();
    return;
  }
  if (!updateSchema(version)) return;
  execScript(kBaitFileTableScript);
  addQuarantineFileDigestColumn();
  if (!prepareStatements()) {
    fprintf(stderr, "%s | INFO  | Finalizing due to inability of preparing statements.\n", logTimestamp());
    for (sqlite3_stmt*& s : statements_) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    closeConnection();
    return;
  }
  // The conversion replaced the file; the copy must be as closed as the original.
  protectFiles();
  fprintf(stderr, "%s | INFO  | Global database initialized.\n", logTimestamp());
  open_.store(true, std::memory_order_release);
}

void SettingsDatabase::close() {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return;
  for (sqlite3_stmt*& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  closeConnection();
  open_.store(false);
}

bool SettingsDatabase::execScript(const char* script) {
  MutexLocker lock(&statementMutex_);
  std::string_view rest(script);
  for (size_t cut = rest.find(';'); cut != std::string_view::npos; cut = rest.find(';')) {
    std::string piece(rest.substr(0, cut + 1));
    rest.remove_prefix(cut + 1);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, piece.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      logSqliteError();
      sqlite3_finalize(s);
      return false;
    }
    if (s == nullptr)  // nothing but blanks before the ";"
      continue;
    int result = sqlite3_step(s);
    sqlite3_finalize(s);
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
      fprintf(stderr, "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\" (res=%d)\n", logTimestamp(),
              sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), result);
      return false;
    }
    hook(piece.c_str());
  }
  return true;
}

bool SettingsDatabase::execScriptAtomic(const char* script) {
  if (!execScript(kStatementTexts[kBegin])) return false;
  if (execScript(script) && execScript(kCommit)) return true;
  execScript(kRollback);
  return false;
}

bool SettingsDatabase::checkIntegrity() {
  sqlite3_stmt* s = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(db_, kIntegrityCheck, -1, &s, nullptr) == SQLITE_OK && s != nullptr &&
      sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* answer = sqlite3_column_text(s, 0);
    ok = answer != nullptr && strcmp(reinterpret_cast<const char*>(answer), "ok") == 0;
  }
  sqlite3_finalize(s);
  return ok;
}

int SettingsDatabase::readVersion() {
  MutexLocker lock(&statementMutex_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, kCountSchemaObjects, -1, &s, nullptr) != SQLITE_OK) return -2;
  bool empty = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 0;
  sqlite3_finalize(s);
  if (empty) return -1;

  if (sqlite3_prepare_v2(db_, kFindVersionTable, -1, &s, nullptr) != SQLITE_OK) return -2;
  bool hasTable = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  if (!hasTable) return 0;

  if (sqlite3_prepare_v2(db_, kReadVersion, -1, &s, nullptr) != SQLITE_OK) return -2;
  int result = sqlite3_step(s);
  int version = -2;
  if (result == SQLITE_ROW)
    version = sqlite3_column_int(s, 0);
  else if (result == SQLITE_DONE)
    // A version table without rows is what a start that died while rewriting the rows of an
    // older build leaves behind; the schema it guards is complete up to version 1.
    version = 1;
  sqlite3_finalize(s);
  return version;
}

bool SettingsDatabase::updateSchema(int version) {
  if (!execScript(kJournalModeScript)) {
    fprintf(stderr, "%s | ERROR | ### returning due to failure of setting journal mode.\n", logTimestamp());
    closeConnection();
    return false;
  }
  if (version == -1 || version == 0) {
    // One transaction, so that a start that dies half-way never leaves some of the firewall
    // columns without the others: the extension script ends at its first existing column.
    // A failing piece is reported and the rest is kept, as when the scripts run alone.
    if (execScript(kStatementTexts[kBegin])) {
      execScript(kSchemaScript);
      execScript(kFirewallExtensionScript);
      if (!execScript(kCommit)) execScript(kRollback);
    }
    upgradeToVersion2();
  } else if (version == 1) {
    upgradeToVersion2();
  }
  // Rewritten as a whole or not at all: an empty version table would stop every later open.
  execScriptAtomic(kVersionScript);
  execScript(kVacuumScript);
  return true;
}

void SettingsDatabase::upgradeToVersion2() {
  fprintf(stderr, "%s | INFO  | Start upgrading database to version 2.\n", logTimestamp());
  execScript(kQuarantineSha256Column);
  SqliteEasy::initialize(true);
  if (!SqliteEasy::isScrambledDatabase(path_) && SqliteEasy::upgradeToScrambledDatabase(path_, &db_, true) &&
      db_ != nullptr) {
    // The journal beside the file is the plain one of the connection just closed, cold (its
    // header cleared at the last commit) and meaningless to the scrambling layer, which
    // would read it as hot.
    ::unlink((path_ + "-journal").c_str());
    hook("conversion");
    // The new connection keeps its journal between transactions like the first one did.
    execScript(kJournalModeScript);
  }
  fprintf(stderr, "%s | INFO  | Upgrading database to version 2 finished = %d\n", logTimestamp(),
          SqliteEasy::isScrambledDatabase(path_) ? 1 : 0);
}

void SettingsDatabase::addQuarantineFileDigestColumn() {
  sqlite3_stmt* s = nullptr;
  bool present = false;
  {
    MutexLocker lock(&statementMutex_);
    if (sqlite3_prepare_v2(db_, kCountQuarantineFileDigestColumn, -1, &s, nullptr) == SQLITE_OK && s != nullptr &&
        sqlite3_step(s) == SQLITE_ROW)
      present = sqlite3_column_int(s, 0) > 0;
    sqlite3_finalize(s);
  }
  // Rows already stored keep the empty text and are found by their copy's digest alone.
  if (!present) execScript(kQuarantineFileDigestColumn);
}

bool SettingsDatabase::prepareStatements() {
  // Without it the quarantine look-up by path keeps SQLite's ASCII-only lower().
  registerPathLowering();
  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v2(db_, kStatementTexts[i], -1, &statements_[i], nullptr) != SQLITE_OK) {
      logSqliteError();
      return false;
    }
  }
  return true;
}

sqlite3_stmt* SettingsDatabase::statement(Statement which) {
  sqlite3_stmt* s = statements_[which];
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return s;
}

bool SettingsDatabase::stepDone(sqlite3_stmt* s) { return sqlite3_step(s) == SQLITE_DONE; }

bool SettingsDatabase::stepLogged(sqlite3_stmt* s) {
  if (stepDone(s)) return true;
  logSqliteError();
  return false;
}

// Deletions that report nothing: one statement, at most one id bound, its result unread.
void SettingsDatabase::runUnchecked(Statement which, std::optional<int32_t> id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return;
  sqlite3_stmt* s = statement(which);
  if (id) sqlite3_bind_int(s, 1, *id);
  sqlite3_step(s);
}

bool SettingsDatabase::runChecked(Statement which, std::optional<int32_t> id) {
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return false;
  sqlite3_stmt* s = statement(which);
  if (id) sqlite3_bind_int(s, 1, *id);
  return stepLogged(s);
}
