#include "scanner/caches/FileHashCache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/SilentMountChecks.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "scanner/core/FileScanResult.h"
#include "support/ScannerTestSupport.h"
#include "support/FileHashCacheTestPeer.h"

namespace {

constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
    "bbd454d4423643ce80e2a9ac94fa54ca49f";

bool writeText(const std::string& path, const std::string& text) {
  return writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

struct stat statOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status;
}

// Plain connection on the cache's file, opened only while no cache holds it (the cache locks
// its file exclusively).
class RawTable {
 public:
  explicit RawTable(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawTable() { sqlite3_close(db_); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // First column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return out;
  }
  std::string value(const std::string& sql) {
    auto all = column(sql);
    return all.empty() ? "<none>" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

class FileHashCacheTest : public ::testing::Test {
 protected:
  std::wstring dataDir() const { return fromUtf8(dir_.path() + "/"); }
  std::string databaseFile() const { return dir_.file("vexo_010_003.dat"); }

  // A cache whose clock runs ahead of the file times, so files written by the test count as
  // settled (see FileHashCache::kSettleSeconds).
  std::unique_ptr<FileHashCache> openCache(int64_t ahead = 100) {
    auto cache = std::make_unique<FileHashCache>(dataDir());
    FileHashCacheTestPeer::setClock(*cache, [ahead] { return static_cast<int64_t>(std::time(nullptr)) + ahead; });
    return cache;
  }

  TempDir dir_;
};

TEST_F(FileHashCacheTest, ComputesRequestedDigestsInOnePass) {
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  std::string md5, sha1, sha256, sha512 = "stale";
  FileStamp identity;
  ASSERT_TRUE(FileHashCache::computeDigests(path, &md5, &sha1, &sha256, &sha512, &identity));
  EXPECT_EQ(md5, kAbcMd5);
  EXPECT_EQ(sha1, kAbcSha1);
  EXPECT_EQ(sha256, kAbcSha256);
  EXPECT_EQ(sha512, kAbcSha512);
  EXPECT_TRUE(identity.known);
  EXPECT_EQ(identity.size, 3);
  EXPECT_EQ(identity.inode, statOf(path).st_ino);

  std::string onlySha1;
  ASSERT_TRUE(FileHashCache::computeDigests(path, nullptr, &onlySha1, nullptr, nullptr));
  EXPECT_EQ(onlySha1, kAbcSha1);
  // Nothing requested: true without looking at the file.
  EXPECT_TRUE(FileHashCache::computeDigests(dir_.file("missing"), nullptr, nullptr, nullptr, nullptr));
}

// A detected file's digests for its report come from the scan's own pass while the file is
// still the one that pass read; a changed file, or a scan whose pass took only some of them, is
// hashed again.
TEST_F(FileHashCacheTest, ScanDigestsAreTakenWhileTheFileIsUnchanged) {
  auto cache = openCache();
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileScanResult scanned;
  ASSERT_TRUE(scanned.hashDescriptor(fd));
  FileScanResult partly;
  partly.hashFlags = kHashMd5;
  ASSERT_TRUE(partly.hashDescriptor(fd));
  ::close(fd);
  ASSERT_TRUE(scanned.hashedIdentity.known);
  EXPECT_FALSE(partly.hashedIdentity.known);
  // A digest no second pass could give shows which one answered.
  scanned.md5[0] ^= 0xFF;
  const std::string marked = "6f" + std::string(kAbcMd5).substr(2);

  std::string md5, sha1, sha256;
  ASSERT_TRUE(cache->hashesOf(path, &sha1, &sha256, &md5, nullptr, nullptr, &scanned));
  EXPECT_EQ(md5, marked);
  EXPECT_EQ(sha1, kAbcSha1);
  EXPECT_EQ(sha256, kAbcSha256);
  std::string sha512;
  ASSERT_TRUE(cache->hashesOf(path, nullptr, nullptr, nullptr, nullptr, &sha512, &scanned));
  EXPECT_EQ(sha512, kAbcSha512);

  ASSERT_TRUE(writeText(path, "abcd"));
  ASSERT_TRUE(cache->hashesOf(path, nullptr, nullptr, &md5, nullptr, nullptr, &scanned));
  EXPECT_EQ(md5, "e2fc714c4727ee9395f324cd2e7f331f");
}

// A file held open (the file a guard vets) is hashed through its descriptor: once its name
// leads to another file, the digests are still the held file's, the name's entry is neither
// asked nor overwritten with them, and the holder's read position stays where it was.
TEST_F(FileHashCacheTest, HeldFileIsHashedThroughItsDescriptorWhateverItsNameLeadsTo) {
  auto cache = openCache();
  const std::string path = dir_.file("held");
  const std::string other = dir_.file("other");
  ASSERT_TRUE(writeText(path, "abc"));
  ASSERT_TRUE(writeText(other, "replaced"));
  std::string otherSha256;
  ASSERT_TRUE(FileHashCache::computeDigests(other, nullptr, nullptr, &otherSha256, nullptr));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);

  std::string md5, sha1, sha256;
  // While the name leads to the held file, its entry is the held file's.
  ASSERT_TRUE(cache->hashesOfOpened(fd, path, &sha1, &sha256, &md5));
  EXPECT_EQ(md5, kAbcMd5);
  EXPECT_EQ(sha1, kAbcSha1);
  EXPECT_EQ(sha256, kAbcSha256);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
  FileHashEntry entry;
  ASSERT_TRUE(cache->findEntry(path, &entry));
  EXPECT_EQ(entry.sha256, kAbcSha256);

  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  std::string named;
  ASSERT_TRUE(cache->hashesOf(path, nullptr, &named, nullptr, nullptr, nullptr));
  EXPECT_EQ(named, otherSha256);
  sha256.clear();
  ASSERT_TRUE(cache->hashesOfOpened(fd, path, nullptr, &sha256, nullptr));
  EXPECT_EQ(sha256, kAbcSha256);
  ASSERT_TRUE(cache->findEntry(path, &entry));
  EXPECT_EQ(entry.sha256, otherSha256);
  named.clear();
  ASSERT_TRUE(cache->hashesOf(path, nullptr, &named, nullptr, nullptr, nullptr));
  EXPECT_EQ(named, otherSha256);

  // The scan's own digests of the held file answer, checked against the descriptor, not the name.
  FileScanResult scanned;
  ASSERT_TRUE(scanned.hashDescriptor(fd));
  scanned.md5[0] ^= 0xFF;
  ASSERT_TRUE(cache->hashesOfOpened(fd, path, nullptr, nullptr, &md5, &scanned));
  EXPECT_EQ(md5, "6f" + std::string(kAbcMd5).substr(2));
  ::close(fd);

  // Only a regular file is hashed.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(cache->hashesOfOpened(pipeFds[0], path, nullptr, &sha256, nullptr));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Every question asked by a file's name stops at a FUSE file system a user serves, whether the
// file lies on it (below a mounted folder, or as the mount's own root) or a link leads there:
// such a file is nothing the cache can vouch for, and a held file is hashed through its
// descriptor alone. The mounts here never answer, so a look at one would wait for good.
TEST_F(FileHashCacheTest, NamesOnUserServedMountsAreNeverLookedUp) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(dir_.file("mnt").c_str(), 0755), 0);
  ASSERT_TRUE(writeText(dir_.file("file-mount"), "covered"));
  ASSERT_EQ(symlink("mnt/f", dir_.file("link").c_str()), 0);
  const std::string held = dir_.file("held");
  ASSERT_TRUE(writeText(held, "abc"));
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const char* name : {"mnt/f", "file-mount", "link"})
    checks.emplace_back(name, [&, name] {
      const std::string path = dir_.file(name);
      auto cache = openCache();
      std::string failure;
      if (FileHashCache::identityOf(path).known) failure += " has an identity";
      if (cache->isKnownClean(path)) failure += " known clean";
      std::string sha256;
      if (cache->hashesOf(path, nullptr, &sha256, nullptr, nullptr, nullptr)) failure += " hashed";
      if (cache->markClean(path, "", "", "", 1, "")) failure += " marked";
      FileStamp scanned;
      scanned.known = true;
      if (cache->markClean(path, kAbcSha1, kAbcSha256, kAbcMd5, 1, "", &scanned)) failure += " marked as scanned";
      const UniqueFd fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
      if (!cache->hashesOfOpened(fd.get(), path, nullptr, &sha256, nullptr) || sha256 != kAbcSha256)
        failure += " held file not hashed";
      return failure;
    });
  const std::vector<std::string> failures =
      runBesideSilentMounts({{dir_.file("mnt")}, {dir_.file("file-mount"), 65534, true}}, checks);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

TEST_F(FileHashCacheTest, RefusesWhatIsNoReadableRegularFile) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
  for (const std::string& path : {dir_.file("missing"), dir_.file("folder"), fifo}) {
    std::string sha256 = "stale";
    EXPECT_FALSE(FileHashCache::computeDigests(path, nullptr, nullptr, &sha256, nullptr)) << path;
    EXPECT_TRUE(sha256.empty()) << path;
  }
}

TEST_F(FileHashCacheTest, TemporaryFolderIsNeverCached) {
  auto cache = openCache();
  ASSERT_EQ(mkdir(dir_.file("Temp").c_str(), 0700), 0);
  const std::string member = dir_.file("Temp/member");
  ASSERT_TRUE(writeText(member, "abc"));
  EXPECT_FALSE(cache->markCleanWide(fromUtf8(member), "", "", "", 1, ""));
  std::string sha256;
  EXPECT_TRUE(cache->hashesOf(member, nullptr, &sha256, nullptr, nullptr, nullptr));
  EXPECT_EQ(sha256, kAbcSha256);
  EXPECT_EQ(cache->entryCount(), 0u);
}

TEST_F(FileHashCacheTest, MarkCleanComputesDigestsOnlyForAReadableFile) {
  auto cache = openCache();
  EXPECT_FALSE(cache->markClean(dir_.file("missing"), "", "", "", 1, ""));
  EXPECT_EQ(cache->entryCount(), 0u);

  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
  FileHashEntry entry;
  ASSERT_TRUE(cache->findEntry(path, &entry));
  EXPECT_EQ(entry.md5, kAbcMd5);
  EXPECT_EQ(entry.sha1, kAbcSha1);
  EXPECT_EQ(entry.sha256, kAbcSha256);
  EXPECT_TRUE(entry.sha512.empty());
  EXPECT_EQ(entry.announcedClean, 1);
  EXPECT_TRUE(cache->isKnownClean(path));
}

// The restoring step of an in-place overwrite: puts the old modification time back until the
// change time has visibly moved (file times tick every few milliseconds).
void restoreModificationTime(const std::string& path, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  do {
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  } while (statOf(path).st_ctim.tv_sec == before.st_ctim.tv_sec &&
           statOf(path).st_ctim.tv_nsec == before.st_ctim.tv_nsec);
}

struct ChangeCase {
  const char* name;
  std::function<void(FileHashCache&, const std::string& path, const std::string& scratch)> change;
};

// Ways new content comes under a file's name, each hiding what it can of the change.
const ChangeCase kOverwrites[] = {
    {"other size",
     [](FileHashCache&, const std::string& path, const std::string&) { ASSERT_TRUE(writeText(path, "malware!")); }},
    {"same size, old modification time",
     [](FileHashCache&, const std::string& path, const std::string&) {
       const struct stat before = statOf(path);
       ASSERT_TRUE(writeText(path, "evl"));
       restoreModificationTime(path, before);
     }},
    {"replaced by rename",
     [](FileHashCache&, const std::string& path, const std::string& scratch) {
       const struct stat before = statOf(path);
       ASSERT_TRUE(writeText(scratch, "evl"));
       const struct timespec times[2] = {before.st_atim, before.st_mtim};
       ASSERT_EQ(utimensat(AT_FDCWD, scratch.c_str(), times, 0), 0);
       ASSERT_EQ(rename(scratch.c_str(), path.c_str()), 0);
     }},
};

TEST_F(FileHashCacheTest, OverwrittenCleanFileIsNeverAnsweredKnownClean) {
  std::vector<ChangeCase> cases(std::begin(kOverwrites), std::end(kOverwrites));
  cases.push_back({"reported changed",
                   [](FileHashCache& cache, const std::string& path, const std::string&) { cache.markChanged(path); }});
  auto cache = openCache();
  int n = 0;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("file" + std::to_string(n));
    const std::string scratch = dir_.file("scratch" + std::to_string(n++));
    ASSERT_TRUE(writeText(path, "abc"));
    ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
    ASSERT_TRUE(cache->isKnownClean(path));

    c.change(*cache, path, scratch);
    EXPECT_FALSE(cache->isKnownClean(path));
    // The rescan asks for the digests: fresh ones, and no clean flag.
    std::string sha256;
    uint8_t clean = 7;
    ASSERT_TRUE(cache->hashesOf(path, nullptr, &sha256, nullptr, &clean, nullptr));
    EXPECT_EQ(clean, 0);
    if (std::string(c.name) != "reported changed") {
      EXPECT_NE(sha256, kAbcSha256);
    }
    EXPECT_FALSE(cache->isKnownClean(path));
  }
}

// A scan's clean mark holds for the file as the scan opened it: one written or replaced since
// (the opener let through before the mark was made, say) is left for its next scan, whether the
// scan's digests come with the mark or the cache takes its own.
TEST_F(FileHashCacheTest, FileChangedSinceItsScanOpenedItIsNotMarked) {
  std::vector<ChangeCase> cases = {{"unchanged", nullptr}};
  cases.insert(cases.end(), std::begin(kOverwrites), std::end(kOverwrites));
  auto cache = openCache();
  int n = 0;
  for (const ChangeCase& c : cases) {
    for (const bool withDigests : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withDigests ? ", scan's digests" : ", cache's digests"));
      const std::string path = dir_.file("file" + std::to_string(n));
      const std::string scratch = dir_.file("scratch" + std::to_string(n++));
      ASSERT_TRUE(writeText(path, "abc"));
      const FileStamp scanned = identityFromStat(statOf(path));
      if (c.change) c.change(*cache, path, scratch);
      const bool marked = withDigests ? cache->markClean(path, kAbcSha1, kAbcSha256, kAbcMd5, 1, "", &scanned)
                                      : cache->markClean(path, "", "", "", 1, "", &scanned);
      EXPECT_EQ(marked, c.change == nullptr);
      EXPECT_EQ(cache->isKnownClean(path), c.change == nullptr);
      FileHashEntry entry;
      EXPECT_EQ(cache->findEntry(path, &entry), c.change == nullptr);
      if (!c.change) {
        EXPECT_TRUE(entry.identity.matches(scanned));
        EXPECT_EQ(entry.md5, kAbcMd5);
      }
    }
  }
}

TEST_F(FileHashCacheTest, FileChangedThisSecondIsNotTrustedYet) {
  // With the real clock the file was just written, so its times may not move on the next write.
  auto cache = std::make_unique<FileHashCache>(dataDir());
  const std::string path = dir_.file("fresh");
  ASSERT_TRUE(writeText(path, "abc"));
  ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
  EXPECT_FALSE(cache->isKnownClean(path));
}

// What the exit test's child checks once the cache is gone (handlers registered before the
// cache's destruction run after it).
std::string exitCheckDatabase, exitCheckPath;
void checkFlushedAtExit() {
  RawTable table(exitCheckDatabase);
  if (table.value("SELECT SHA512 FROM FileHashCache WHERE Path = '" + exitCheckPath + "'") != kAbcSha512) std::_Exit(3);
}

// The process-wide cache is destroyed at exit, and its last flush hashes what lookups left out.
// A process whose first hashing came after the cache was made must still exit cleanly with
// that flush written (the digest library's own clean-up at exit used to come first).
TEST_F(FileHashCacheTest, CacheMadeBeforeAnyHashingFlushesAtExit) {
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing hashed before
  EXPECT_EXIT(
      {
        exitCheckDatabase = databaseFile();
        exitCheckPath = path;
        std::atexit(checkFlushedAtExit);
        static FileHashCache cache(dataDir());
        FileHashCacheTestPeer::setClock(cache, [] { return static_cast<int64_t>(std::time(nullptr)) + 100; });
        std::string md5;
        if (!cache.hashesOf(path, nullptr, nullptr, &md5, nullptr, nullptr) || md5 != kAbcMd5) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileHashCacheTest, CacheSurvivesARestart) {
  const std::string clean = dir_.file("clean");
  const std::string later = dir_.file("overwritten-while-down");
  ASSERT_TRUE(writeText(clean, "abc"));
  ASSERT_TRUE(writeText(later, "abc"));
  {
    auto cache = openCache();
    EXPECT_TRUE(cache->dbInUse());
    ASSERT_TRUE(cache->markClean(clean, "", "", "", 1, ""));
    ASSERT_TRUE(cache->markClean(later, "", "", "", 1, ""));
  }  // the last flush happens here
  ASSERT_TRUE(writeText(later, "changed"));
  {
    RawTable table(databaseFile());
    EXPECT_EQ(table.value("PRAGMA user_version"), "3");
    EXPECT_EQ(table.value("SELECT SHA512 FROM FileHashCache WHERE Path = '" + clean + "'"), kAbcSha512);
    EXPECT_EQ(table.value("SELECT isAnnouncedCleanByScanner FROM FileHashCache WHERE Path = '" + clean + "'"), "1");
  }
  auto cache = openCache();
  EXPECT_EQ(cache->entryCount(), 0u);
  EXPECT_TRUE(cache->isKnownClean(clean));
  EXPECT_FALSE(cache->isKnownClean(later));
  std::string md5, sha512;
  uint8_t flag = 0;
  ASSERT_TRUE(cache->hashesOf(clean, nullptr, nullptr, &md5, &flag, &sha512));
  EXPECT_EQ(md5, kAbcMd5);
  EXPECT_EQ(sha512, kAbcSha512);
  EXPECT_EQ(flag, 1);
}

TEST_F(FileHashCacheTest, OlderSchemasAreUpgradedAndUnknownOnesLeftAlone) {
  struct Case {
    const char* setup;
    const char* version;
    const char* columns;
  } cases[] = {
      {"", "3", "11"},
      {"CREATE TABLE FileHashCache (Path text not null primary key,SHA1 text not null default '',"
       "SHA256 text not null default '',MD5 text not null default '',isAnnouncedCleanByScanner "
       "integer not null default 0,TimeStamp integer not null default 0);"
       "INSERT INTO FileHashCache (Path, SHA1, isAnnouncedCleanByScanner, TimeStamp) VALUES "
       "('/old', 'aa', 1, strftime('%s','now'));PRAGMA user_version=1;",
       "3", "11"},
      {"CREATE TABLE FileHashCache (Path text);PRAGMA user_version=7;", "7", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ::unlink(databaseFile().c_str());
    {
      RawTable table(databaseFile());
      ASSERT_TRUE(table.exec(c.setup));
    }
    openCache();
    RawTable table(databaseFile());
    EXPECT_EQ(table.value("PRAGMA user_version"), c.version);
    EXPECT_EQ(table.value("SELECT count(*) FROM pragma_table_info('FileHashCache')"), c.columns);
  }
}

TEST_F(FileHashCacheTest, RowsFromBeforeTheFileIdentityAreNeverKnownClean) {
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  {
    RawTable table(databaseFile());
    ASSERT_TRUE(
        table.exec("CREATE TABLE FileHashCache (Path text not null primary key,SHA1 text not null default '',"
                   "SHA256 text not null default '',MD5 text not null default '',isAnnouncedCleanByScanner "
                   "integer not null default 0,TimeStamp integer not null default 0);"
                   "ALTER TABLE FileHashCache ADD COLUMN SHA512 text not null default '';PRAGMA user_version=2;"
                   "INSERT INTO FileHashCache (Path, SHA256, isAnnouncedCleanByScanner, TimeStamp) VALUES ('" +
                   path + "', 'feed', 1, strftime('%s','now'));"));
  }
  auto cache = openCache();
  EXPECT_FALSE(cache->isKnownClean(path));
  std::string sha256;
  ASSERT_TRUE(cache->hashesOf(path, nullptr, &sha256, nullptr, nullptr, nullptr));
  EXPECT_EQ(sha256, kAbcSha256);
}

TEST_F(FileHashCacheTest, FlushWritesSixtyFourBitTimesAndSkipsChangedPaths) {
  const std::string kept = dir_.file("kept");
  const std::string changed = dir_.file("changed");
  ASSERT_TRUE(writeText(kept, "abc"));
  ASSERT_TRUE(writeText(changed, "abc"));
  const int64_t after2106 = (int64_t{1} << 32) + 5;
  {
    auto cache = openCache();
    FileHashCacheTestPeer::setClock(*cache, [after2106] { return after2106; });
    ASSERT_TRUE(cache->markClean(kept, "", "", "", 1, ""));
    ASSERT_TRUE(cache->markClean(changed, "", "", "", 1, ""));
    cache->markChanged(changed);
    cache->flush();
    EXPECT_EQ(cache->entryCount(), 0u);
    EXPECT_EQ(cache->changedCount(), 1u);
    EXPECT_EQ(cache->lastFlush(), after2106);
  }
  RawTable table(databaseFile());
  EXPECT_EQ(table.column("SELECT Path FROM FileHashCache"), std::vector<std::string>{kept});
  EXPECT_EQ(table.value("SELECT TimeStamp FROM FileHashCache"), std::to_string(after2106));
  EXPECT_EQ(table.value("SELECT SHA512 FROM FileHashCache"), kAbcSha512);
}

TEST_F(FileHashCacheTest, FlushPastItsBudgetKeepsTheRestForLater) {
  auto cache = openCache();
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir_.file("f" + std::to_string(i)));
    ASSERT_TRUE(writeText(paths.back(), "abc"));
    ASSERT_TRUE(cache->markClean(paths.back(), "", "", "", 1, ""));
  }
  // Every look at the clock moves it 5 s: the budget of 15 s covers three entries.
  auto ticks = std::make_shared<int64_t>(std::time(nullptr) + 100);
  FileHashCacheTestPeer::setClock(*cache, [ticks] { return *ticks += 5; });
  cache->flush();
  EXPECT_EQ(cache->entryCount(), 1u);
  EXPECT_TRUE(cache->findEntry(paths[3], nullptr));
  EXPECT_EQ(cache->lastFlush(), *ticks + FileHashCache::kCommitInterval / 2);
}

TEST_F(FileHashCacheTest, LookupsGoOnWhileAFlushWorks) {
  auto cache = openCache();
  const std::string flushed = dir_.file("flushed");
  const std::string looked = dir_.file("looked-up");
  ASSERT_TRUE(writeText(flushed, "abc"));
  ASSERT_TRUE(writeText(looked, "abc"));
  ASSERT_TRUE(cache->markClean(flushed, "", "", "", 1, ""));
  ASSERT_TRUE(cache->markClean(looked, "", "", "", 1, ""));

  // The flush looks at the clock between entries; at that moment a scan on another thread asks
  // the cache and must get its answer without waiting for the flush to end.
  std::atomic<int> answer{0};
  std::atomic<bool> answeredDuringFlush{false};
  std::thread lookup;
  bool armed = false;
  const int64_t base = std::time(nullptr) + 100;
  FileHashCacheTestPeer::setClock(*cache, [&] {
    if (armed) {
      armed = false;
      lookup = std::thread([&] { answer = cache->isKnownClean(looked) ? 1 : 2; });
      // A hang guard only: the answer comes at once unless the flush holds the entries lock.
      for (int i = 0; i < 10000 && answer == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answeredDuringFlush = answer != 0;
    }
    return base;
  });
  armed = true;
  cache->flush();
  lookup.join();
  EXPECT_TRUE(answeredDuringFlush);
  EXPECT_EQ(answer, 1);
}

TEST_F(FileHashCacheTest, CleanOldKeepsRowsOfExactlyThirtyDays) {
  const int64_t now = std::time(nullptr) + 1000;
  openCache().reset();  // creates the current layout
  {
    RawTable table(databaseFile());
    ASSERT_TRUE(table.exec("INSERT INTO FileHashCache (Path, TimeStamp) VALUES ('/edge', " +
                           std::to_string(now - FileHashCache::kRowLifetime) + "), ('/old', " +
                           std::to_string(now - FileHashCache::kRowLifetime - 1) + ")"));
  }
  {
    auto cache = openCache();
    FileHashCacheTestPeer::setClock(*cache, [now] { return now; });
    EXPECT_TRUE(cache->cleanOld());
    EXPECT_EQ(cache->lastClean(), now);
  }
  EXPECT_EQ(RawTable(databaseFile()).column("SELECT Path FROM FileHashCache"), std::vector<std::string>{"/edge"});
}

int recordPath(const std::string&, const std::wstring& path, void* context) {
  auto* seen = static_cast<std::vector<std::wstring>*>(context);
  seen->push_back(path);
  return seen->size() == 1 ? 3 : 4;
}

TEST_F(FileHashCacheTest, ForEachPathWithHashMatchesAnyCaseAndStopsOnRequest) {
  auto cache = openCache();
  std::vector<std::wstring> seen;
  EXPECT_EQ(cache->forEachPathWithHash(kAbcSha256, recordPath, &seen), 2);  // nothing in memory
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(writeText(dir_.file(name), "abc"));
    ASSERT_TRUE(cache->markClean(dir_.file(name), "", "", "", 1, ""));
  }
  ASSERT_TRUE(writeText(dir_.file("other"), "xyz"));
  ASSERT_TRUE(cache->markClean(dir_.file("other"), "", "", "", 1, ""));

  EXPECT_EQ(cache->forEachPathWithHash(kAbcSha256, nullptr, &seen), 1);
  EXPECT_EQ(cache->forEachPathWithHash(std::string(64, '0'), recordPath, &seen), 2);
  std::string upper = kAbcSha256;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(cache->forEachPathWithHash(upper, recordPath, &seen), 4);
  EXPECT_EQ(seen, (std::vector<std::wstring>{fromUtf8(dir_.file("a")), fromUtf8(dir_.file("b"))}));
}

TEST_F(FileHashCacheTest, ClearForgetsMemoryAndTable) {
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  {
    auto cache = openCache();
    ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
    cache->flush();
    ASSERT_TRUE(cache->isKnownClean(path));  // loaded back from the table
    cache->markChanged(dir_.file("other"));
    cache->clear();
    EXPECT_EQ(cache->entryCount(), 0u);
    EXPECT_EQ(cache->changedCount(), 0u);
    EXPECT_FALSE(cache->isKnownClean(path));
  }
  EXPECT_EQ(RawTable(databaseFile()).value("SELECT count(*) FROM FileHashCache"), "0");
}

// After a clear the table is known to be empty and lookups stay in memory; entries written to
// the table by a later flush, and gone from memory, are read back from it again.
TEST_F(FileHashCacheTest, RowsWrittenAfterAClearAreFoundAgain) {
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  auto cache = openCache();
  cache->clear();
  EXPECT_FALSE(cache->isKnownClean(path));
  ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
  cache->flush();
  EXPECT_EQ(cache->entryCount(), 0u);
  EXPECT_TRUE(cache->isKnownClean(path));
  std::string md5;
  EXPECT_TRUE(cache->hashesOf(path, nullptr, nullptr, &md5, nullptr, nullptr));
  EXPECT_EQ(md5, kAbcMd5);
}

TEST_F(FileHashCacheTest, WithoutTheDatabaseItWorksFromMemory) {
  // A data directory that does not exist: the file can't be created.
  auto cache = std::make_unique<FileHashCache>(fromUtf8(dir_.file("absent/")));
  FileHashCacheTestPeer::setClock(*cache, [] { return static_cast<int64_t>(std::time(nullptr)) + 100; });
  EXPECT_FALSE(cache->dbInUse());
  const std::string path = dir_.file("abc");
  ASSERT_TRUE(writeText(path, "abc"));
  ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
  cache->flush();
  EXPECT_TRUE(cache->isKnownClean(path));
  EXPECT_TRUE(cache->cleanOld());
  EXPECT_EQ(cache->entryCount(), 1u);
  cache->clear();
  EXPECT_FALSE(cache->isKnownClean(path));
}

// A killed worker that has not ended (a thread of it waits in the kernel) still holds the lock on
// its cache's file: the next worker's cache starts without waiting on it, and works from memory.
TEST_F(FileHashCacheTest, FileLockedByAnotherProcessLeavesTheCacheInMemory) {
  {
    auto cache = openCache();
    ASSERT_TRUE(cache->dbInUse());
  }
  int locked[2], done[2];
  ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // The bound of the test: once it ends, so does the lock, and a cache that waited goes on.
    alarm(60);
    close(locked[0]);
    close(done[1]);
    RawTable table(databaseFile());
    const bool held = table.exec("PRAGMA locking_mode=EXCLUSIVE") && table.exec("BEGIN EXCLUSIVE");
    if (write(locked[1], held ? "y" : "n", 1) != 1) _exit(1);
    char byte = 0;
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  close(locked[1]);
  close(done[0]);
  char held = 0;
  ASSERT_EQ(read(locked[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  {
    auto cache = openCache();
    EXPECT_FALSE(cache->dbInUse());
    const std::string path = dir_.file("abc");
    ASSERT_TRUE(writeText(path, "abc"));
    ASSERT_TRUE(cache->markClean(path, "", "", "", 1, ""));
    EXPECT_TRUE(cache->isKnownClean(path));
  }
  close(done[1]);
  close(locked[0]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was held until the end of the test";
  // Once the lock is gone the file serves again.
  EXPECT_TRUE(openCache()->dbInUse());
}

TEST_F(FileHashCacheTest, RehashTakesAtMostTenChangedPaths) {
  auto cache = openCache();
  for (int i = 0; i < 12; ++i) {
    const std::string path = dir_.file("c" + std::to_string(10 + i));
    ASSERT_TRUE(writeText(path, "abc"));
    cache->markChanged(path);
  }
  cache->rehashChanged();
  EXPECT_EQ(cache->changedCount(), 2u);
  FileHashEntry entry;
  ASSERT_TRUE(cache->findEntry(dir_.file("c10"), &entry));
  EXPECT_EQ(entry.sha512, kAbcSha512);
  EXPECT_EQ(entry.announcedClean, 0);
}

}  // namespace
