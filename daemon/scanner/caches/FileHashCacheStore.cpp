#include "scanner/caches/FileHashCache.h"

// The cache's own file: its start (the schema, and what another process's lock on it means), its
// upkeep on the cache's thread (rehashing, clean-up, flushes) and its end. What the cache answers
// about files lives beside it, in FileHashCache.cpp.

#include "foundation/ThreadName.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/MutexLocker.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"

namespace {

constexpr const char* kDatabaseName = "vexo_010_003.dat";
constexpr const char* kThreadName = "FileHashCacheThread";
// How long the start waits for a lock on the file held by another process.
constexpr int kLockedFileWaitMs = 1000;

constexpr const char* kCreateVersion1 =
    "CREATE TABLE FileHashCache (Path text not null primary key,SHA1 text not null default '',"
    "SHA256 text not null default '',MD5 text not null default '',isAnnouncedCleanByScanner "
    "integer not null default 0,TimeStamp integer not null default 0)";
constexpr const char* kAddSha512 = "ALTER TABLE FileHashCache ADD COLUMN SHA512 text not null default '' ";
// Version 3 keeps what the file looked like when it was hashed; rows of older versions have
// zeros there and are never taken as known clean.
constexpr const char* kAddIdentity[] = {
    "ALTER TABLE FileHashCache ADD COLUMN FileSize integer not null default 0",
    "ALTER TABLE FileHashCache ADD COLUMN ModifiedTimeNs integer not null default 0",
    "ALTER TABLE FileHashCache ADD COLUMN ChangedTimeNs integer not null default 0",
    "ALTER TABLE FileHashCache ADD COLUMN Inode integer not null default 0",
};

constexpr const char* kWriteEntry =
    "REPLACE INTO `FileHashCache` (`Path`, `SHA256`, `SHA1`, `MD5`, `isAnnouncedCleanByScanner`, "
    "`TimeStamp` , `SHA512` , `FileSize`, `ModifiedTimeNs`, `ChangedTimeNs`, `Inode` ) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kDeletePath = "DELETE FROM `FileHashCache` WHERE `Path` = ?";
constexpr const char* kReadPath =
    "SELECT SHA1, SHA256, MD5, isAnnouncedCleanByScanner, SHA512, FileSize, ModifiedTimeNs, "
    "ChangedTimeNs, Inode FROM `FileHashCache` WHERE `Path` = ?";
constexpr const char* kDeleteOld = "DELETE FROM `FileHashCache` WHERE `TimeStamp` < ?";
constexpr const char* kDeleteAll = "DELETE FROM `FileHashCache`";

constexpr const char* kPragmas[] = {
    "PRAGMA TEMP_STORE=2;",           "PRAGMA JOURNAL_MODE=TRUNCATE;", "PRAGMA SYNCHRONOUS=OFF;",
    "PRAGMA LOCKING_MODE=EXCLUSIVE;", "PRAGMA CACHE_SIZE=10000",
};

}  // namespace

FileHashCache& FileHashCache::instance() {
  // The scanner's directory once the scanner has begun; the service's before that (the same
  // place in the daemon).
  static FileHashCache cache(Scanner::dataDirectoryWide().empty() ? dataDirectory : Scanner::dataDirectoryWide());
  return cache;
}

FileHashCache::FileHashCache(const std::wstring& directory, std::chrono::seconds maintenancePeriod)
    : maintenancePeriod_(maintenancePeriod) {
  // The destructor flushes, and a flush may hash files. A first digest fetched before this
  // object is complete puts the digest library's own clean-up at exit after this object's
  // destruction (the process-wide cache is destroyed at exit), whichever code hashes first;
  // merely initialising the library does not.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  databasePath_ = directory + fromUtf8(kDatabaseName);
  temporaryFolder_ = toUtf8(directory) + "Temp/";
  debugTrace("FHCDB: Open\n");
  try {
    connection_ = SqliteEasy::openDatabaseWide(databasePath_, false, false, false);
  } catch (const SqliteEasy::SqliteException&) {
    debugTrace("FHCDB: ATTENTION !! Cannot open FHCDB going to use memory only !!\n");
    connection_.reset();
  }
  if (connection_ && lockedByAnother()) {
    debugTrace("FHCDB: ATTENTION !! FHCDB is locked by another process, going to use memory only !!\n");
    std::fprintf(stderr,
                 "%s | ERROR | The file hash cache %s is locked by another process (a worker that has not ended?); "
                 "digests are kept in memory only until the next start\n",
                 logTimestamp(), toUtf8(databasePath_).c_str());
    connection_.reset();
  }
  if (connection_) {
    dbInUse_ = true;
    debugTrace("FHCDB: Statements\n");
    writeEntry_ = std::make_unique<SqliteEasy::SqliteStatement>(connection_, std::string(kWriteEntry), true);
    deletePath_ = std::make_unique<SqliteEasy::SqliteStatement>(connection_, std::string(kDeletePath), true);
    readPath_ = std::make_unique<SqliteEasy::SqliteStatement>(connection_, std::string(kReadPath), true);
    deleteOld_ = std::make_unique<SqliteEasy::SqliteStatement>(connection_, std::string(kDeleteOld), true);
    deleteAll_ = std::make_unique<SqliteEasy::SqliteStatement>(connection_, std::string(kDeleteAll), true);
    applyPerformancePragmas();
    upgradeSchema();
    cleanOld();
    lastFlush_ = now();
    debugTrace("FHCDB: Init Db success\n");
  }
  thread_ = std::thread([this] { threadMain(); });
  setThreadName(thread_.native_handle(), kThreadName);
}

FileHashCache::~FileHashCache() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (dbInUse_) flush();
  writeEntry_.reset();
  deletePath_.reset();
  readPath_.reset();
  deleteOld_.reset();
  deleteAll_.reset();
  connection_.reset();
}

bool FileHashCache::lockedByAnother() {
  // One daemon at a time uses the file, and its cache keeps it locked for as long as it runs
  // (exclusive locking mode): a lock found now is a killed worker's that has not ended, because
  // a thread of it waits in the kernel, holding its descriptors and so its locks. Every statement
  // would wait out that lock, and this worker would never serve.
  sqlite3* db = connection_->get();
  sqlite3_busy_timeout(db, kLockedFileWaitMs);
  const int result = sqlite3_exec(db, "PRAGMA schema_version;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, SqliteEasy::kBusyTimeoutMs);
  return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

void FileHashCache::applyPerformancePragmas() {
  debugTrace("FHCDB: performance\n");
  for (const char* pragma : kPragmas) {
    try {
      SqliteEasy::executeSql(connection_, pragma);
    } catch (const SqliteEasy::SqliteException&) {
    }
  }
}

void FileHashCache::createSchemaVersion1() {
  SqliteEasy::executeSql(connection_, kCreateVersion1);
  SqliteEasy::executeSql(connection_, "PRAGMA user_version=1");
}

void FileHashCache::upgradeToVersion2() {
  SqliteEasy::executeSql(connection_, kAddSha512);
  SqliteEasy::executeSql(connection_, "PRAGMA user_version=2");
}

void FileHashCache::upgradeToVersion3() {
  for (const char* sql : kAddIdentity) SqliteEasy::executeSql(connection_, sql);
  SqliteEasy::executeSql(connection_, "PRAGMA user_version=3");
}

void FileHashCache::upgradeSchema() {
  try {
    int version = -1;
    {
      SqliteEasy::SqliteStatement statement(connection_, std::string("PRAGMA user_version;"));
      SqliteEasy::SqliteQuery query = statement.execute();
      if (query.step() == SQLITE_ROW) version = query.getInt(0);
    }
    debugTrace("FHCDB: Current version is %d\n", version);
    switch (version) {
      case 0:
        debugTrace("FHCDB: Upgrade to 1\n");
        createSchemaVersion1();
        [[fallthrough]];
      case 1:
        debugTrace("FHCDB: Upgrade to 2\n");
        upgradeToVersion2();
        [[fallthrough]];
      case 2:
        debugTrace("FHCDB: Upgrade to 3\n");
        upgradeToVersion3();
        break;
      case kSchemaVersion:
        break;
      default:
        debugTrace("FHCDB: Unknown version, refusing to work with DB\n");
        return;
    }
    debugTrace("FHCDB: Final Version\n");
  } catch (const SqliteEasy::SqliteException&) {
    debugTrace("FHCDB: Faild on updating database");
  }
}

void FileHashCache::clear() {
  MutexLocker entriesLock(&entriesMutex_);
  MutexLocker changedLock(&changedMutex_);
  MutexLocker databaseLock(&databaseMutex_);
  ++epoch_;
  if (dbInUse_) {
    try {
      SqliteEasy::SqliteQuery query = deleteAll_->execute();
      if (query.step() == SQLITE_DONE) tableMayHoldRows_.store(false);
    } catch (const SqliteEasy::SqliteException&) {
    }
  }
  entries_.clear();
  entriesBytes_ = 0;
  changed_.clear();
  changedBytes_ = 0;
  changedSize_.store(0);
}

void FileHashCache::rehashChanged() {
  std::vector<std::string> paths;
  {
    MutexLocker changedLock(&changedMutex_);
    for (const std::string& path : changed_) {
      if (paths.size() == kRehashBatch) break;
      paths.push_back(path);
    }
  }
  for (const std::string& path : paths) {
    FileHashEntry entry;
    entry.path = path;
    // A file that can't be read leaves empty digests (and an unknown identity).
    computeDigests(path, &entry.md5, &entry.sha1, &entry.sha256, &entry.sha512, &entry.identity);
    entry.timeStamp = now();
    storeEntry(std::move(entry), true);
  }
  lastRehash_ = now();
}

bool FileHashCache::cleanOld() {
  if (dbInUse_) {
    debugTrace("FHCDB: Clean old\n");
    MutexLocker databaseLock(&databaseMutex_);
    try {
      SqliteEasy::SqliteQuery query = deleteOld_->execute();
      query.bindInt64(1, now() - kRowLifetime);
      if (query.step() == SQLITE_ERROR) {
        debugTrace("FHCDB: Error on cleaning old data");
        query.reset();
        lastClean_ = now();
        return false;
      }
      debugTrace("FHCDB: changes: %d\n", connection_->changes());
    } catch (const SqliteEasy::SqliteException&) {
      debugTrace("FHCDB: Error on purgin old data");
      lastClean_ = now();
      return false;
    }
  } else {
    MutexLocker entriesLock(&entriesMutex_);
    if (entries_.size() > kMemoryOnlyEntryLimit) {
      const int64_t oldest = now() - kMemoryOnlyEntryLifetime;
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->second.timeStamp < oldest) eraseEntry(it);
        it = next;
      }
    }
  }
  lastClean_ = now();
  return true;
}

void FileHashCache::flush() {
  // Digests are filled in with no lock held, so scans never wait for the flush's hashing; the
  // entries are taken as they were, and only those still unchanged afterwards leave memory.
  if (!dbInUse_) return;
  std::vector<FileHashEntry> batch;
  uint64_t epoch = 0;
  {
    MutexLocker entriesLock(&entriesMutex_);
    if (entries_.empty()) {
      lastFlush_ = now();
      return;
    }
    {
      MutexLocker changedLock(&changedMutex_);
      for (const std::string& path : changed_) {
        auto at = entries_.find(path);
        if (at != entries_.end()) eraseEntry(at);
      }
    }
    epoch = epoch_.load();
    batch.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) batch.push_back(entry);
  }

  const int64_t start = now();
  size_t prepared = 0;
  for (; prepared < batch.size() && now() - start <= kFlushBudget; ++prepared) {
    FileHashEntry& entry = batch[prepared];
    std::string md5;
    std::string sha1;
    std::string sha256;
    std::string sha512;
    FileStamp hashed;
    if (entry.md5.empty() || entry.sha1.empty() || entry.sha256.empty() || entry.sha512.empty()) {
      // Digests of a file that changed since the entry was made would not belong to it.
      if (computeDigests(entry.path, entry.md5.empty() ? &md5 : nullptr, entry.sha1.empty() ? &sha1 : nullptr,
                         entry.sha256.empty() ? &sha256 : nullptr, entry.sha512.empty() ? &sha512 : nullptr, &hashed) &&
          hashed.matches(entry.identity)) {
        if (entry.md5.empty()) entry.md5 = md5;
        if (entry.sha1.empty()) entry.sha1 = sha1;
        if (entry.sha256.empty()) entry.sha256 = sha256;
        if (entry.sha512.empty()) entry.sha512 = sha512;
      }
    }
  }

  std::vector<const FileHashEntry*> written;
  {
    MutexLocker databaseLock(&databaseMutex_);
    if (epoch != epoch_.load()) return;  // cleared meanwhile: what was taken is void
    // Before any row is written, and so before any entry leaves memory for the table.
    tableMayHoldRows_.store(true);
    try {
      SqliteEasy::SqliteTransaction transaction(connection_);
      for (size_t i = 0; i < prepared; ++i) {
        const FileHashEntry& entry = batch[i];
        SqliteEasy::SqliteQuery query = writeEntry_->execute();
        query.bindText(1, entry.path);
        query.bindText(2, entry.sha256);
        query.bindText(3, entry.sha1);
        query.bindText(4, entry.md5);
        query.bindInt(5, entry.announcedClean);
        query.bindInt64(6, entry.timeStamp);
        query.bindText(7, entry.sha512);
        query.bindInt64(8, entry.identity.known ? entry.identity.size : 0);
        query.bindInt64(9, entry.identity.known ? entry.identity.modifiedNs : 0);
        query.bindInt64(10, entry.identity.known ? entry.identity.changedNs : 0);
        query.bindInt64(11, entry.identity.known ? static_cast<int64_t>(entry.identity.inode) : 0);
        query.step();
        query.reset();
        written.push_back(&entry);
      }
    } catch (const SqliteEasy::SqliteException&) {
    }
    if (!written.empty()) keepTableWithinBound();
  }

  {
    MutexLocker entriesLock(&entriesMutex_);
    for (const FileHashEntry* entry : written) {
      auto it = entries_.find(entry->path);
      if (it != entries_.end() && it->second.revision == entry->revision) eraseEntry(it);
    }
  }
  lastFlush_ = written.size() == batch.size() ? now() : now() + kCommitInterval / 2;
  // A flood of new files has the flush come early, as often as every few seconds: its line
  // comes at most once a minute, with the count of those held back.
  static LogThrottle lines(std::chrono::minutes(1));
  std::uint64_t heldBack = 0;
  if (lines.admit("flush", &heldBack))
    std::fprintf(stderr, "%s | INFO  | Commited hashes into db%s\n", logTimestamp(), heldBackNote(heldBack).c_str());
}

int64_t FileHashCache::tableBytesInUse() {
  SqliteEasy::SqliteStatement statement(connection_, std::string(SqliteEasy::kUsedPagesSql));
  SqliteEasy::SqliteQuery query = statement.execute();
  if (query.step() != SQLITE_ROW) return -1;
  return query.getInt64(0) * query.getInt64(1);
}

void FileHashCache::keepTableWithinBound() {
  // Every file a user writes and has looked at becomes a row, and rows live for 30 days: the
  // table is kept to its bound as it is written. Freed pages take the next rows, so the file
  // stops growing near the bound.
  uint64_t dropped = 0;
  try {
    int64_t inUse = tableBytesInUse();
    for (int round = 0; round < 4 && inUse > tableBound_; ++round) {
      int64_t rows = 0;
      {
        SqliteEasy::SqliteStatement count(connection_, std::string("SELECT count(*) FROM FileHashCache"));
        SqliteEasy::SqliteQuery query = count.execute();
        if (query.step() == SQLITE_ROW) rows = query.getInt64(0);
      }
      if (rows == 0) break;
      // The oldest share of the rows that holds the excess, at least one row in 64.
      const int64_t share = std::max<int64_t>(rows * (inUse - tableKept_) / inUse + 1, rows / 64 + 1);
      SqliteEasy::SqliteStatement drop(connection_,
                                       std::string("DELETE FROM FileHashCache WHERE rowid IN (SELECT rowid "
                                                   "FROM FileHashCache ORDER BY rowid LIMIT ?)"));
      SqliteEasy::SqliteQuery query = drop.execute();
      query.bindInt64(1, share);
      query.step();
      dropped += static_cast<uint64_t>(connection_->changes());
      inUse = tableBytesInUse();
    }
  } catch (const SqliteEasy::SqliteException&) {
  }
  if (dropped == 0) return;
  rowsDropped_ += dropped;
  static LogThrottle lines(std::chrono::minutes(1));
  std::uint64_t heldBack = 0;
  if (lines.admit("table bound", &heldBack))
    std::fprintf(stderr,
                 "%s | INFO  | File hash cache %s kept within its bound of %lld MB: dropped its %llu oldest rows, %llu "
                 "so far%s\n",
                 logTimestamp(), kDatabaseName, static_cast<long long>(tableBound_ >> 20),
                 static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(rowsDropped_.load()),
                 heldBackNote(heldBack).c_str());
}

void FileHashCache::relieveMemory() {
  if (dbInUse_) flush();
  MutexLocker entriesLock(&entriesMutex_);
  if (entriesBytes_ > entriesBound_) forgetOldestEntries(entriesBound_ / 2);
}

void FileHashCache::forgetOldestEntries(size_t keepBytes) {
  // Oldest by the store that made or renewed them.
  std::vector<std::map<std::string, FileHashEntry>::iterator> order;
  order.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a->second.revision < b->second.revision; });
  for (auto it : order) {
    if (entriesBytes_ <= keepBytes) break;
    eraseEntry(it);
  }
}

void FileHashCache::threadMain() {
  for (;;) {
    bool relieve = false;
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      wake_.wait_for(lock, maintenancePeriod_, [this] { return stopRequested_ || relieveAsked_; });
      if (stopRequested_) return;
      relieve = relieveAsked_;
      relieveAsked_ = false;
    }
    if (relieve) relieveMemory();
    if (now() - lastRehash_ > kRehashInterval) rehashChanged();
    if (now() - lastClean_ > kCleanInterval) cleanOld();
    if (dbInUse_ && now() - lastFlush_ > kCommitInterval) flush();
  }
}

size_t FileHashCache::entryCount() {
  MutexLocker entriesLock(&entriesMutex_);
  return entries_.size();
}

size_t FileHashCache::changedCount() {
  MutexLocker changedLock(&changedMutex_);
  return changed_.size();
}

size_t FileHashCache::entryBytes() {
  MutexLocker entriesLock(&entriesMutex_);
  return entriesBytes_;
}

size_t FileHashCache::changedBytes() {
  MutexLocker changedLock(&changedMutex_);
  return changedBytes_;
}
