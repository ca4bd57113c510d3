#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/SqliteEasy.h"
#include "scanner/caches/FileHashEntry.h"

struct FileScanResult;

// Callback of forEachPathWithHash: (the SHA-256 text asked for, the entry's path, context).
// 0, 4, 5 and 6 end the walk.
using HashPathCallback = std::function<int(const std::string& sha256, const std::wstring& path, void* context)>;

// Per path: the file's MD5, SHA-1, SHA-256 and SHA-512 and whether the scanner announced it
// clean. Recent entries live in memory; the maintenance thread "FileHashCacheThread" writes them
// into "vexo_010_003.dat" in the data directory, drops rows older than 30 days and rehashes
// files that changed. Without the database the cache works from memory alone.
//
// Every entry also keeps what the file looked like (size, modification and change time, inode)
// when it was hashed. A cached answer, and above all "known clean", is given only while the file
// still looks the same, so a clean file overwritten with something else is never skipped.
//
// Memory holds what a flood of new files leaves in proportion. Past kEntriesBytes of entries the
// maintenance thread is asked at once to write them into the table (or, without the database,
// to forget the older half), instead of waiting for its next flush; what a busy flush cannot
// take in time waits at most to twice that, past which new entries are not kept in memory (the
// answer is still given; the next question only takes the time of a new pass). Marks of changed
// paths are kept up to kChangedBytes; past it, a changed path's entry is forgotten instead of
// marked, which is as safe: every answer from the table is checked against the file as it is.
// The table itself keeps to kTableBytes, its oldest rows dropped first.
//
// Locks, always in this order: entries, changed paths, database. Digests are computed with none
// of them held.
class FileHashCache {
 public:
  // The process-wide cache in the scanner's data directory, made on the first call; flushed and
  // destroyed at process exit.
  static FileHashCache& instance();

  // Opens (or creates) dataDirectory + "vexo_010_003.dat" through the default VFS and starts the
  // maintenance thread, which wakes every maintenancePeriod. The directory ends with '/'.
  explicit FileHashCache(const std::wstring& dataDirectory,
                         std::chrono::seconds maintenancePeriod = std::chrono::seconds(300));
  // Stops and joins the maintenance thread, then flushes when the database is in use.
  ~FileHashCache();
  FileHashCache(const FileHashCache&) = delete;
  FileHashCache& operator=(const FileHashCache&) = delete;

  void markChanged(const std::string& path);
  void markChangedWide(const std::wstring& path);

  // Stores an entry. With every digest empty, MD5, SHA-1 and SHA-256 are computed (false and
  // nothing stored when that fails). False for a path under the temporary folder. With
  // scanned (the file as a scan that found it clean opened it), false and nothing stored unless
  // the path still names that file unchanged.
  bool markClean(const std::string& path, const std::string& sha1, const std::string& sha256, const std::string& md5,
                 uint8_t announcedClean, const std::string& sha512, const FileStamp* scanned = nullptr);
  bool markCleanWide(const std::wstring& path, const std::string& sha1, const std::string& sha256,
                     const std::string& md5, uint8_t announcedClean, const std::string& sha512,
                     const FileStamp* scanned = nullptr);

  // The requested digests (null outputs are not requested), from the cache while the file is
  // unchanged, else computed. False when they had to be computed and could not be. With
  // scanned, the digests that scan took are used instead of a new pass while the file is still
  // the one it read.
  bool hashesOf(const std::string& path, std::string* sha1, std::string* sha256, std::string* md5,
                uint8_t* announcedClean, std::string* sha512, const FileScanResult* scanned = nullptr);
  // The same for a file the caller holds open (the file a guard vets), read through the
  // descriptor alone whatever its name leads to by now. The path's entry answers, and is
  // refreshed, only while the name still leads to this very file (device, inode, size and
  // times as fstat gives them for the descriptor).
  bool hashesOfOpened(int descriptor, const std::string& path, std::string* sha1, std::string* sha256, std::string* md5,
                      const FileScanResult* scanned = nullptr);
  bool hashesOfWide(const std::wstring& path, std::string* sha1, std::string* sha256, std::string* md5,
                    uint8_t* announcedClean, std::string* sha512);

  // True only when the path is cached as announced clean, is not marked changed, and the file
  // still has the size, times and inode it had when the flag was stored.
  bool isKnownClean(const std::string& path);
  bool isKnownCleanWide(const std::wstring& path);

  // Calls the callback for every in-memory entry whose SHA-256 equals the text (any case), in
  // path order, outside the locks. 1 for an empty callback, 2 when nothing is in memory or
  // nothing matched, else the last callback result.
  int forEachPathWithHash(const std::string& sha256, const HashPathCallback& callback, void* context);

  // Forgets everything, in memory and in the table.
  void clear();

  // True when both give the same SHA-256 text (also when both are empty).
  bool sameContent(const std::string& pathA, const std::string& pathB);
  // Sets the entry's path and computes its empty digests; false for a null entry.
  bool fillMissingDigests(const std::string& path, FileHashEntry* entry);

  // One pass over a regular file for the requested digests (lower-case hex). True at once when
  // nothing is requested. The identity, when asked for, is the file's as it was opened.
  static bool computeDigests(const std::string& path, std::string* md5, std::string* sha1, std::string* sha256,
                             std::string* sha512, FileStamp* identity = nullptr);
  // The same through a descriptor the caller holds, from the file's start; its offset is left
  // as it was. The identity is the descriptor's. False, and no digest, once the deadline has
  // passed between two reads.
  static bool computeDigestsOf(
      int descriptor, std::string* md5, std::string* sha1, std::string* sha256, std::string* sha512,
      FileStamp* identity = nullptr,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The identity of a regular file; unknown when it cannot be read or is no regular file.
  static FileStamp identityOf(const std::string& path);

  // Maintenance steps (the thread runs them; tests call them directly).
  void rehashChanged();
  bool cleanOld();
  void flush();

  // ---- State, for the service's status and for tests. ----
  bool dbInUse() const { return dbInUse_; }
  int64_t lastFlush() const { return lastFlush_.load(); }
  int64_t lastClean() const { return lastClean_.load(); }
  int64_t lastRehash() const { return lastRehash_.load(); }
  size_t entryCount();
  size_t changedCount();
  // What the entries and the marks of changed paths are taken to hold, in bytes.
  size_t entryBytes();
  size_t changedBytes();
  // Entries not kept because memory held twice kEntriesBytes, and changed paths whose entry was
  // forgotten instead of marked, since the start.
  uint64_t entriesNotKept() const { return entriesNotKept_.load(); }
  uint64_t marksNotKept() const { return marksNotKept_.load(); }
  // Rows dropped to keep the table within kTableBytes, since the start.
  uint64_t rowsDropped() const { return rowsDropped_.load(); }
  bool findEntry(const std::string& path, FileHashEntry* entry);
  const std::wstring& databasePath() const { return databasePath_; }

  static constexpr int64_t kRehashInterval = 3600;
  static constexpr int64_t kCommitInterval = 7200;
  static constexpr int64_t kCleanInterval = 86400;
  static constexpr int64_t kRowLifetime = 2592000;  // 30 days
  static constexpr size_t kMemoryOnlyEntryLimit = 400000;
  static constexpr int64_t kMemoryOnlyEntryLifetime = 18000;  // 5 hours
  static constexpr int64_t kFlushBudget = 15;
  static constexpr size_t kRehashBatch = 10;
  static constexpr size_t kEntriesBytes = 16 << 20;
  static constexpr size_t kChangedBytes = 4 << 20;
  // The table's pages in use, checked after every flush; past the bound its oldest rows (by
  // the order they were written: a flush writes a file in use anew) go, down to the kept bytes.
  static constexpr int64_t kTableBytes = 64 << 20;
  static constexpr int64_t kTableKeptBytes = 56 << 20;
  static constexpr int kSchemaVersion = 3;
  // A file whose status changed this recently (seconds) is not trusted to be unchanged later.
  static constexpr int64_t kSettleSeconds = 1;

 private:
  // Puts the tests' clock in place of time().
  friend class FileHashCacheTestPeer;

  // True when another process holds the open database locked (see the constructor).
  bool lockedByAnother();
  void applyPerformancePragmas();
  void upgradeSchema();
  void createSchemaVersion1();
  void upgradeToVersion2();
  void upgradeToVersion3();
  void threadMain();

  int64_t now() const;
  // One pass for the requested digests, with the identity of the file it read.
  using DigestPass = std::function<bool(std::string* md5, std::string* sha1, std::string* sha256, std::string* sha512,
                                        FileStamp* identity)>;
  // hashesOf's answer from the entry of `path` while the file is still the one it describes
  // (currentIdentity), else from the pass, which then refreshes the entry.
  bool cachedHashes(const std::string& path, const std::function<FileStamp()>& currentIdentity,
                    const DigestPass& digests, std::string* sha1, std::string* sha256, std::string* md5,
                    uint8_t* announcedClean, std::string* sha512);
  bool underTemporaryFolder(const std::string& path) const;
  // Inserts or replaces the entry in memory; with a database epoch given, only when no clear
  // came since that epoch was read.
  void storeEntry(FileHashEntry entry, bool dropChanged, const uint64_t* epoch = nullptr);
  // The row of a path, through the read statement; false when there is none or it fails.
  bool readRow(const std::string& path, FileHashEntry& row);
  bool isMarkedChanged(const std::string& path);
  void unmarkChanged(const std::string& path);
  // The bytes an entry of the path, and a mark of it, are taken to hold (a map node, the path
  // twice, every digest at its full length).
  static size_t entryBytesOf(const std::string& path);
  static size_t markBytesOf(const std::string& path);
  // Under the entries lock.
  void eraseEntry(std::map<std::string, FileHashEntry>::iterator at);
  // Past kEntriesBytes: the flush, or without the database the older half forgotten; then, when
  // memory still holds more (a flush that failed or ran out of time), the older entries
  // forgotten down to half of it.
  void relieveMemory();
  void forgetOldestEntries(size_t keepBytes);
  // Under the database lock, after a flush wrote.
  void keepTableWithinBound();
  int64_t tableBytesInUse();

  std::wstring databasePath_;
  std::string temporaryFolder_;

  // Declared before the statements so that they are finalized first.
  std::shared_ptr<SqliteEasy::SqliteWrapper> connection_;
  std::unique_ptr<SqliteEasy::SqliteStatement> writeEntry_;
  std::unique_ptr<SqliteEasy::SqliteStatement> deletePath_;
  std::unique_ptr<SqliteEasy::SqliteStatement> readPath_;
  std::unique_ptr<SqliteEasy::SqliteStatement> deleteOld_;
  std::unique_ptr<SqliteEasy::SqliteStatement> deleteAll_;
  bool dbInUse_ = false;

  pthread_mutex_t entriesMutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t changedMutex_ = PTHREAD_MUTEX_INITIALIZER;
  // Makes every use of the shared statements exclusive.
  pthread_mutex_t databaseMutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::map<std::string, FileHashEntry> entries_;
  size_t entriesBytes_ = 0;  // under the entries lock
  std::set<std::string> changed_;
  std::atomic<size_t> changedSize_{0};  // changed_'s size, stored under its lock
  size_t changedBytes_ = 0;             // under the changed-paths lock
  // The bounds (tests set smaller ones before any entry is stored).
  size_t entriesBound_ = kEntriesBytes;
  size_t changedBound_ = kChangedBytes;
  int64_t tableBound_ = kTableBytes;
  int64_t tableKept_ = kTableKeptBytes;
  std::atomic<uint64_t> entriesNotKept_{0};
  std::atomic<uint64_t> marksNotKept_{0};
  std::atomic<uint64_t> rowsDropped_{0};
  uint64_t revisionCounter_ = 0;
  // Raised by clear (under all three locks): data read from the table or taken for a flush
  // before a clear must not come back after it.
  std::atomic<uint64_t> epoch_{0};
  // False only while the table is known to be empty (since a clear, until a flush writes): a
  // first scan after a reload then looks each file up in memory alone, instead of queueing
  // every scan thread behind the one database connection for rows that cannot be there.
  std::atomic<bool> tableMayHoldRows_{true};

  std::atomic<int64_t> lastFlush_{0};
  std::atomic<int64_t> lastClean_{0};
  std::atomic<int64_t> lastRehash_{0};
  std::function<int64_t()> clock_;

  std::chrono::seconds maintenancePeriod_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  bool relieveAsked_ = false;  // under wakeMutex_
  std::thread thread_;
};
