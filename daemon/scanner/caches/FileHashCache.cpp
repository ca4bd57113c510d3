#include "scanner/caches/FileHashCache.h"

#include "foundation/AccountPath.h"
#include "foundation/UniqueFd.h"
#include "foundation/ThreadName.h"
#include "foundation/VerifiedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/Scanner.h"

namespace {

constexpr const char* kDatabaseName = "vexo_010_003.dat";
constexpr size_t kReadChunk = 10485760;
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

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The row's identity columns; a row of an older schema (inode 0) has none.
FileStamp identityFromRow(const SqliteEasy::SqliteQuery& query, int firstColumn) {
  FileStamp identity;
  identity.size = query.getInt64(firstColumn);
  identity.modifiedNs = query.getInt64(firstColumn + 1);
  identity.changedNs = query.getInt64(firstColumn + 2);
  identity.inode = static_cast<uint64_t>(query.getInt64(firstColumn + 3));
  identity.known = identity.inode != 0;
  return identity;
}

}  // namespace

FileStamp identityFromStat(const struct stat& status) {
  FileStamp identity;
  identity.known = true;
  identity.size = status.st_size;
  identity.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  identity.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  identity.inode = status.st_ino;
  return identity;
}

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

int64_t FileHashCache::now() const { return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr)); }

bool FileHashCache::underTemporaryFolder(const std::string& path) const { return startsWith(path, temporaryFolder_); }

namespace {

// stat(2) of a path, links followed, but never looking anything up on a FUSE file system a user
// serves: every scanned file is asked after by its name, and such a server could hold the asking
// thread for good. Such a file has no status here, as a missing one has none.
bool statAvoidingUserMounts(const std::string& path, struct stat& status) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  return reached.valid() && ::fstat(reached.get(), &status) == 0;
}

}  // namespace

FileStamp FileHashCache::identityOf(const std::string& path) {
  struct stat status {};
  if (!statAvoidingUserMounts(path, status) || !S_ISREG(status.st_mode)) return FileStamp();
  return identityFromStat(status);
}

bool FileHashCache::computeDigests(const std::string& path, std::string* md5, std::string* sha1, std::string* sha256,
                                   std::string* sha512, FileStamp* identity) {
  if (!md5 && !sha1 && !sha256 && !sha512) return true;
  for (std::string* output : {md5, sha1, sha256, sha512})
    if (output) output->clear();
  // Only a regular file is ever opened: a path swapped for a FIFO can't hang the caller, nor one
  // swapped for a device node open it.
  UniqueFd file(openRegularFollowingLinks(path, nullptr));
  if (file.get() < 0) return false;
  return computeDigestsOf(file.get(), md5, sha1, sha256, sha512, identity);
}

bool FileHashCache::computeDigestsOf(int descriptor, std::string* md5, std::string* sha1, std::string* sha256,
                                     std::string* sha512, FileStamp* identity,
                                     std::chrono::steady_clock::time_point deadline) {
  struct Wanted {
    std::string* output;
    const EVP_MD* kind;
    DigestContext context;
    bool good = true;
  };
  Wanted wanted[] = {{md5, EVP_md5(), nullptr},
                     {sha1, EVP_sha1(), nullptr},
                     {sha256, EVP_sha256(), nullptr},
                     {sha512, EVP_sha512(), nullptr}};
  bool any = false;
  for (auto& w : wanted) {
    if (!w.output) continue;
    any = true;
    w.output->clear();
  }
  if (!any) return true;

  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;

  for (auto& w : wanted) {
    if (!w.output) continue;
    w.context.reset(EVP_MD_CTX_new());
    if (!w.context || EVP_DigestInit_ex(w.context.get(), w.kind, nullptr) != 1) return false;
  }

  // Small files don't need the whole 10 MiB.
  const size_t bufferSize = status.st_size >= 0 && static_cast<uint64_t>(status.st_size) < kReadChunk
                                ? static_cast<size_t>(status.st_size) + 4096
                                : kReadChunk;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);
  // Read by offset: a descriptor the caller holds keeps its own position for the caller.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(descriptor, buffer.get(), bufferSize, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() > deadline)
      return false;
    offset += got;
    for (auto& w : wanted) {
      if (w.output && w.good && EVP_DigestUpdate(w.context.get(), buffer.get(), static_cast<size_t>(got)) != 1)
        w.good = false;
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  std::string results[4];
  for (size_t i = 0; i < 4; ++i) {
    auto& w = wanted[i];
    if (!w.output) continue;
    unsigned length = 0;
    if (!w.good || EVP_DigestFinal_ex(w.context.get(), digest, &length) != 1) return false;
    results[i] = toLower(toHexString(digest, static_cast<int>(length)));
  }
  for (size_t i = 0; i < 4; ++i)
    if (wanted[i].output) *wanted[i].output = std::move(results[i]);
  if (identity) *identity = identityFromStat(status);
  return true;
}

void FileHashCache::storeEntry(FileHashEntry entry, bool dropChanged, const uint64_t* epoch) {
  // File times come from a clock that ticks every few milliseconds: a file changed in the
  // second it is looked at could change again without its times moving. Such an identity is
  // not relied on; the next look, once the file has settled, records it.
  if (entry.identity.known && entry.identity.changedNs >= (now() - kSettleSeconds) * 1000000000)
    entry.identity.known = false;
  // Every scan thread stores an entry per file: the node is made, and whatever it replaces is
  // freed, with no lock held, so that the lock covers the tree's own steps alone.
  std::map<std::string, FileHashEntry> made;
  made.emplace(entry.path, std::move(entry));
  auto node = made.extract(made.begin());
  decltype(node) replaced;
  MutexLocker entriesLock(&entriesMutex_);
  if (epoch && *epoch != epoch_.load()) return;
  node.mapped().revision = ++revisionCounter_;
  auto [at, inserted, left] = entries_.insert(std::move(node));
  if (!inserted) {
    std::swap(at->second, left.mapped());
    replaced = std::move(left);
  }
  if (dropChanged) unmarkChanged(at->first);
}

bool FileHashCache::readRow(const std::string& path, FileHashEntry& row) {
  if (!dbInUse_ || !tableMayHoldRows_.load()) return false;
  MutexLocker databaseLock(&databaseMutex_);
  try {
    SqliteEasy::SqliteQuery query = readPath_->execute();
    query.bindText(1, path);
    if (query.step() != SQLITE_ROW) return false;
    row.path = path;
    row.sha1 = query.getTextOr(0, "");
    row.sha256 = query.getTextOr(1, "");
    row.md5 = query.getTextOr(2, "");
    row.announcedClean = query.getInt(3) != 0 ? 1 : 0;
    row.sha512 = query.getTextOr(4, "");
    row.identity = identityFromRow(query, 5);
    return true;
  } catch (const SqliteEasy::SqliteException&) {
    return false;
  }
}

void FileHashCache::markChanged(const std::string& path) {
  MutexLocker changedLock(&changedMutex_);
  changed_.insert(path);
  changedSize_.store(changed_.size());
}

// The set is nearly always empty, while every scanned file asks it once or twice: with nothing
// marked, nobody takes its lock. A mark made before the question starts is seen, since the
// count is raised under the lock before the marking call returns.
bool FileHashCache::isMarkedChanged(const std::string& path) {
  if (changedSize_.load() == 0) return false;
  MutexLocker changedLock(&changedMutex_);
  return changed_.count(path) != 0;
}

void FileHashCache::unmarkChanged(const std::string& path) {
  if (changedSize_.load() == 0) return;
  MutexLocker changedLock(&changedMutex_);
  changed_.erase(path);
  changedSize_.store(changed_.size());
}

void FileHashCache::markChangedWide(const std::wstring& path) { markChanged(pathFromWide(path)); }

bool FileHashCache::markClean(const std::string& path, const std::string& sha1, const std::string& sha256,
                              const std::string& md5, uint8_t announcedClean, const std::string& sha512,
                              const FileStamp* scanned) {
  if (underTemporaryFolder(path)) return false;
  unmarkChanged(path);
  FileHashEntry entry;
  entry.path = path;
  entry.announcedClean = announcedClean;
  if (!sha1.empty() || !sha256.empty() || !md5.empty() || !sha512.empty()) {
    entry.sha1 = sha1;
    entry.sha256 = sha256;
    entry.md5 = md5;
    entry.sha512 = sha512;
    entry.identity = identityOf(path);
  } else if (!computeDigests(path, &entry.md5, &entry.sha1, &entry.sha256, nullptr, &entry.identity)) {
    return false;
  }
  // What was written after the scan opened the file was never scanned: the entry would vouch
  // for it by the new size and times. The file changed, and stays so marked.
  if (scanned && !entry.identity.matches(*scanned)) {
    markChanged(path);
    return false;
  }
  entry.timeStamp = now();
  storeEntry(std::move(entry), false);
  return true;
}

bool FileHashCache::markCleanWide(const std::wstring& path, const std::string& sha1, const std::string& sha256,
                                  const std::string& md5, uint8_t announcedClean, const std::string& sha512,
                                  const FileStamp* scanned) {
  return markClean(pathFromWide(path), sha1, sha256, md5, announcedClean, sha512, scanned);
}

namespace {

// The scan's own digests of the file, while the file is still the one its pass read and only
// digests it took are asked for.
bool takeScanned(const FileScanResult* scanned, const FileStamp& current, std::string* md5, std::string* sha1,
                 std::string* sha256, std::string* sha512, FileStamp* identity) {
  if (!scanned || sha512 || !current.matches(scanned->hashedIdentity)) return false;
  if (md5) *md5 = toLower(toHexString(scanned->md5, sizeof scanned->md5));
  if (sha1) *sha1 = toLower(toHexString(scanned->sha1, sizeof scanned->sha1));
  if (sha256) *sha256 = toLower(toHexString(scanned->sha256, sizeof scanned->sha256));
  if (identity) *identity = scanned->hashedIdentity;
  return true;
}

}  // namespace

bool FileHashCache::hashesOf(const std::string& path, std::string* sha1, std::string* sha256, std::string* md5,
                             uint8_t* announcedClean, std::string* sha512, const FileScanResult* scanned) {
  auto digests = [&](std::string* md5Out, std::string* sha1Out, std::string* sha256Out, std::string* sha512Out,
                     FileStamp* identity) {
    return (scanned && scanned->hashedIdentity.known &&
            takeScanned(scanned, identityOf(path), md5Out, sha1Out, sha256Out, sha512Out, identity)) ||
           computeDigests(path, md5Out, sha1Out, sha256Out, sha512Out, identity);
  };
  if (underTemporaryFolder(path)) return digests(md5, sha1, sha256, sha512, nullptr);
  return cachedHashes(
      path, [&] { return identityOf(path); }, digests, sha1, sha256, md5, announcedClean, sha512);
}

bool FileHashCache::hashesOfOpened(int descriptor, const std::string& path, std::string* sha1, std::string* sha256,
                                   std::string* md5, const FileScanResult* scanned) {
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  const FileStamp held = identityFromStat(opened);
  auto digests = [&](std::string* md5Out, std::string* sha1Out, std::string* sha256Out, std::string* sha512Out,
                     FileStamp* identity) {
    return takeScanned(scanned, held, md5Out, sha1Out, sha256Out, sha512Out, identity) ||
           computeDigestsOf(descriptor, md5Out, sha1Out, sha256Out, sha512Out, identity);
  };
  // The entry of the name describes the held file only while the name still leads to it,
  // unchanged; otherwise it is neither asked nor replaced by what the held file holds.
  struct stat named {};
  const bool sameFile = !underTemporaryFolder(path) && statAvoidingUserMounts(path, named) &&
                        named.st_dev == opened.st_dev && identityFromStat(named).matches(held);
  if (!sameFile) return digests(md5, sha1, sha256, nullptr, nullptr);
  return cachedHashes(
      path, [&] { return held; }, digests, sha1, sha256, md5, nullptr, nullptr);
}

bool FileHashCache::cachedHashes(const std::string& path, const std::function<FileStamp()>& currentIdentity,
                                 const DigestPass& digests, std::string* sha1, std::string* sha256, std::string* md5,
                                 uint8_t* announcedClean, std::string* sha512) {
  if (announcedClean) *announcedClean = 0;

  const bool changed = isMarkedChanged(path);

  if (!changed) {
    const FileStamp current = currentIdentity();
    const uint64_t epoch = epoch_.load();
    FileHashEntry cached;
    bool found = false;
    {
      MutexLocker entriesLock(&entriesMutex_);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        cached = it->second;
        found = true;
      }
    }
    bool fromTable = false;
    if (!found && readRow(path, cached)) found = fromTable = true;

    // A cached entry answers only while the file is the one it describes; otherwise it is
    // recomputed below like a changed path.
    if (found && cached.identity.matches(current)) {
      std::string* missing[4] = {md5 && cached.md5.empty() ? &cached.md5 : nullptr,
                                 sha1 && cached.sha1.empty() ? &cached.sha1 : nullptr,
                                 sha256 && cached.sha256.empty() ? &cached.sha256 : nullptr,
                                 sha512 && cached.sha512.empty() ? &cached.sha512 : nullptr};
      const bool filling = missing[0] || missing[1] || missing[2] || missing[3];
      bool usable = true;
      if (filling) {
        FileStamp hashed;
        if (!digests(missing[0], missing[1], missing[2], missing[3], &hashed))
          usable = fromTable;  // the table's digests stand; the missing ones stay empty
        else if (!hashed.matches(cached.identity))
          usable = false;
      }
      if (usable) {
        if (sha1) *sha1 = cached.sha1;
        if (sha256) *sha256 = cached.sha256;
        if (md5) *md5 = cached.md5;
        if (sha512) *sha512 = cached.sha512;
        if (announcedClean) *announcedClean = cached.announcedClean;
        if (fromTable) {
          // Only what the caller asked for comes into memory; the flush fills in the rest.
          FileHashEntry loaded;
          loaded.timeStamp = now();
          loaded.path = path;
          if (sha1) loaded.sha1 = cached.sha1;
          if (sha256) loaded.sha256 = cached.sha256;
          if (md5) loaded.md5 = cached.md5;
          if (sha512) loaded.sha512 = cached.sha512;
          loaded.announcedClean = announcedClean ? cached.announcedClean : 0;
          loaded.identity = cached.identity;
          storeEntry(std::move(loaded), false, &epoch);
        } else if (filling) {
          MutexLocker entriesLock(&entriesMutex_);
          auto it = entries_.find(path);
          if (it != entries_.end() && it->second.revision == cached.revision) {
            it->second.md5 = cached.md5;
            it->second.sha1 = cached.sha1;
            it->second.sha256 = cached.sha256;
            it->second.sha512 = cached.sha512;
          }
        }
        return true;
      }
      if (announcedClean) *announcedClean = 0;
    }
  }

  FileHashEntry fresh;
  if (!digests(md5, sha1, sha256, sha512, &fresh.identity)) return false;
  fresh.timeStamp = now();
  fresh.path = path;
  if (sha1) fresh.sha1 = *sha1;
  if (sha256) fresh.sha256 = *sha256;
  if (md5) fresh.md5 = *md5;
  if (sha512) fresh.sha512 = *sha512;
  storeEntry(std::move(fresh), true);
  return true;
}

bool FileHashCache::hashesOfWide(const std::wstring& path, std::string* sha1, std::string* sha256, std::string* md5,
                                 uint8_t* announcedClean, std::string* sha512) {
  return hashesOf(pathFromWide(path), sha1, sha256, md5, announcedClean, sha512);
}

bool FileHashCache::isKnownClean(const std::string& path) {
  if (isMarkedChanged(path)) return false;
  const FileStamp current = identityOf(path);
  {
    MutexLocker entriesLock(&entriesMutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) return it->second.announcedClean != 0 && it->second.identity.matches(current);
  }
  if (!dbInUse_) return false;
  const uint64_t epoch = epoch_.load();
  FileHashEntry row;
  if (!readRow(path, row)) return false;
  row.timeStamp = now();
  const bool clean = row.announcedClean != 0 && row.identity.matches(current);
  storeEntry(std::move(row), false, &epoch);
  return clean;
}

bool FileHashCache::isKnownCleanWide(const std::wstring& path) { return isKnownClean(pathFromWide(path)); }

int FileHashCache::forEachPathWithHash(const std::string& sha256, const HashPathCallback& callback, void* context) {
  if (!callback) return 1;
  const std::string wanted = toLower(sha256);
  std::vector<std::string> matches;
  {
    MutexLocker entriesLock(&entriesMutex_);
    if (entries_.empty()) return 2;
    for (const auto& [path, entry] : entries_)
      if (toLower(entry.sha256) == wanted) matches.push_back(path);
  }
  int result = 2;
  for (const std::string& path : matches) {
    result = callback(sha256, pathToWide(path), context);
    if (result == 0 || result == 4 || result == 5 || result == 6) break;
  }
  return result;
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
  changed_.clear();
  changedSize_.store(0);
}

bool FileHashCache::sameContent(const std::string& pathA, const std::string& pathB) {
  std::string a;
  std::string b;
  hashesOf(pathA, nullptr, &a, nullptr, nullptr, nullptr);
  hashesOf(pathB, nullptr, &b, nullptr, nullptr, nullptr);
  return a == b;
}

bool FileHashCache::fillMissingDigests(const std::string& path, FileHashEntry* entry) {
  if (!entry) return false;
  entry->path = path;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string sha512;
  const bool ok = computeDigests(path, entry->md5.empty() ? &md5 : nullptr, entry->sha1.empty() ? &sha1 : nullptr,
                                 entry->sha256.empty() ? &sha256 : nullptr, entry->sha512.empty() ? &sha512 : nullptr);
  if (entry->md5.empty()) entry->md5 = md5;
  if (entry->sha1.empty()) entry->sha1 = sha1;
  if (entry->sha256.empty()) entry->sha256 = sha256;
  if (entry->sha512.empty()) entry->sha512 = sha512;
  return ok;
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
      for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.timeStamp < oldest ? entries_.erase(it) : std::next(it);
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
      for (const std::string& path : changed_) entries_.erase(path);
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
  }

  {
    MutexLocker entriesLock(&entriesMutex_);
    for (const FileHashEntry* entry : written) {
      auto it = entries_.find(entry->path);
      if (it != entries_.end() && it->second.revision == entry->revision) entries_.erase(it);
    }
  }
  lastFlush_ = written.size() == batch.size() ? now() : now() + kCommitInterval / 2;
  std::fprintf(stderr, "%s | INFO  | Commited hashes into db\n", logTimestamp());
}

void FileHashCache::threadMain() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      if (wake_.wait_for(lock, maintenancePeriod_, [this] { return stopRequested_; })) return;
    }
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

bool FileHashCache::findEntry(const std::string& path, FileHashEntry* entry) {
  MutexLocker entriesLock(&entriesMutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  if (entry) *entry = it->second;
  return true;
}
