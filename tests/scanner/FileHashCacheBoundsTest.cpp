// The file hash cache holds a flood of new files in proportion: its entries go to the table (or,
// without it, the older ones are forgotten) as soon as they pass their bound, never more than
// twice the bound is kept, marks of changed paths past theirs forget the entry instead, and the
// table keeps to its bound, its oldest rows dropped first.
#include "scanner/caches/FileHashCache.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "support/FileHashCacheTestPeer.h"
#include "support/ScannerTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kXyzSha256 = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
// Small bounds: a few dozen entries, a few dozen marks.
constexpr size_t kEntriesBound = 32 << 10;
constexpr size_t kChangedBound = 4 << 10;

bool writeText(const std::string& path, const std::string& text) {
  return writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

class FileHashCacheBoundsTest : public ::testing::Test {
 protected:
  // A cache whose clock runs ahead of the file times (files written by the test count as
  // settled), whose own upkeep would come only after an hour, with small bounds.
  std::unique_ptr<FileHashCache> openCache(const std::wstring& directory) {
    auto cache = std::make_unique<FileHashCache>(directory, std::chrono::hours(1));
    FileHashCacheTestPeer::setClock(*cache, [] { return static_cast<int64_t>(std::time(nullptr)) + 100; });
    FileHashCacheTestPeer::setBounds(*cache, kEntriesBound, kChangedBound);
    return cache;
  }
  std::wstring dataDir() const { return std::wstring(dir_.path().begin(), dir_.path().end()) + L"/"; }
  // Writes a file and has the cache take it as clean; its path.
  std::string cleanFile(FileHashCache& cache, int n) {
    const std::string path = dir_.file("clean-" + std::to_string(n));
    EXPECT_TRUE(writeText(path, "abc"));
    EXPECT_TRUE(cache.markClean(path, "", "", "", 1, ""));
    return path;
  }

  TempDir dir_;
};

TEST_F(FileHashCacheBoundsTest, EntriesPastTheirBoundGoToTheTableAtOnce) {
  auto cache = openCache(dataDir());
  ASSERT_TRUE(cache->dbInUse());
  testing::internal::CaptureStderr();
  std::vector<std::string> paths;
  while (cache->entryBytes() <= kEntriesBound) paths.push_back(cleanFile(*cache, static_cast<int>(paths.size())));
  // The maintenance thread was asked at once, an hour before its own time.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cache->entryCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache->entryCount(), 0u) << paths.size() << " entries stored";
  EXPECT_EQ(cache->entryBytes(), 0u);
  EXPECT_EQ(cache->entriesNotKept(), 0u);
  EXPECT_NE(log.find("| INFO  | Commited hashes into db\n"), std::string::npos) << log;
  // What left memory is answered from the table.
  EXPECT_TRUE(cache->isKnownClean(paths.front()));
  EXPECT_TRUE(cache->isKnownClean(paths.back()));
}

TEST_F(FileHashCacheBoundsTest, PastTwiceTheBoundNewEntriesAreNotKeptUntilRoomIsMade) {
  // Without the database: room is made by forgetting the older entries.
  auto cache = openCache(dataDir() + L"absent/");
  ASSERT_FALSE(cache->dbInUse());
  FileHashCacheTestPeer::stopMaintenance(*cache);

  std::vector<std::string> kept;
  for (int n = 0; cache->entriesNotKept() == 0; ++n) {
    const std::string path = "/nowhere/stored-" + std::to_string(n);
    ASSERT_TRUE(cache->markClean(path, "", kAbcSha256, "", 1, ""));
    if (cache->findEntry(path, nullptr)) kept.push_back(path);
    ASSERT_LT(n, 10000);
  }
  EXPECT_LE(cache->entryBytes(), 2 * kEntriesBound);
  EXPECT_GT(cache->entryBytes(), 2 * kEntriesBound - 1024);
  EXPECT_EQ(cache->entryCount(), kept.size());

  // The answer is still given, only not remembered.
  const std::string file = dir_.file("abc");
  ASSERT_TRUE(writeText(file, "abc"));
  std::string sha256;
  ASSERT_TRUE(cache->hashesOf(file, nullptr, &sha256, nullptr, nullptr, nullptr));
  EXPECT_EQ(sha256, kAbcSha256);
  EXPECT_FALSE(cache->findEntry(file, nullptr));
  EXPECT_EQ(cache->entriesNotKept(), 2u);

  // Making room forgets the oldest down to half the bound; the newest stay.
  FileHashCacheTestPeer::relieveMemory(*cache);
  EXPECT_LE(cache->entryBytes(), kEntriesBound / 2);
  EXPECT_GT(cache->entryCount(), 0u);
  EXPECT_FALSE(cache->findEntry(kept.front(), nullptr));
  EXPECT_TRUE(cache->findEntry(kept.back(), nullptr));
  ASSERT_TRUE(cache->hashesOf(file, nullptr, &sha256, nullptr, nullptr, nullptr));
  EXPECT_TRUE(cache->findEntry(file, nullptr));
}

TEST_F(FileHashCacheBoundsTest, ChangedPathsPastTheirBoundForgetTheEntryInsteadOfAMark) {
  auto cache = openCache(dataDir());
  const std::string file = dir_.file("rewritten");
  ASSERT_TRUE(writeText(file, "abc"));
  std::string sha256;
  ASSERT_TRUE(cache->hashesOf(file, nullptr, &sha256, nullptr, nullptr, nullptr));
  ASSERT_TRUE(cache->findEntry(file, nullptr));

  // Files written and never looked at again.
  const int written = 200;
  for (int n = 0; n < written; ++n) cache->markChanged("/home/someone/written-and-gone-" + std::to_string(n));
  EXPECT_LE(cache->changedBytes(), kChangedBound);
  EXPECT_GT(cache->changedCount(), 0u);
  EXPECT_LT(cache->changedCount(), static_cast<size_t>(written));
  EXPECT_EQ(cache->marksNotKept(), written - cache->changedCount());

  // A change past the bound still keeps the old digests from being answered.
  ASSERT_TRUE(writeText(file, "xyz"));
  cache->markChanged(file);
  EXPECT_FALSE(cache->findEntry(file, nullptr));
  ASSERT_TRUE(cache->hashesOf(file, nullptr, &sha256, nullptr, nullptr, nullptr));
  EXPECT_EQ(sha256, kXyzSha256);

  // Marks taken back make room again.
  cache->clear();
  EXPECT_EQ(cache->changedBytes(), 0u);
  cache->markChanged(file);
  EXPECT_EQ(cache->changedCount(), 1u);
}

TEST_F(FileHashCacheBoundsTest, TableKeepsToItsBoundDroppingItsOldestRows) {
  constexpr int64_t kTableBound = 64 << 10;
  const std::string first = "/nowhere/" + std::string(200, 'p') + "-0-0";
  const std::string last = "/nowhere/" + std::string(200, 'p') + "-9-99";
  {
    auto cache = openCache(dataDir());
    FileHashCacheTestPeer::setBounds(*cache, FileHashCache::kEntriesBytes, FileHashCache::kChangedBytes);
    FileHashCacheTestPeer::setTableBound(*cache, kTableBound, kTableBound * 3 / 4);
    testing::internal::CaptureStderr();
    // Ten flushes of a hundred rows of about 400 bytes each: six times the bound.
    for (int round = 0; round < 10; ++round) {
      for (int n = 0; n < 100; ++n) {
        const std::string path =
            "/nowhere/" + std::string(200, 'p') + "-" + std::to_string(round) + "-" + std::to_string(n);
        ASSERT_TRUE(cache->markClean(path, "", kAbcSha256, "", 1, ""));
      }
      cache->flush();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(cache->rowsDropped(), 500u);
    EXPECT_NE(log.find("| INFO  | File hash cache vexo_010_003.dat kept within its bound of 0 MB: dropped its "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("kept within its bound", log.find("kept within its bound") + 1), std::string::npos)
        << "one line a minute: " << log;
  }
  struct stat file {};
  ASSERT_EQ(::stat((dir_.path() + "/vexo_010_003.dat").c_str(), &file), 0);
  EXPECT_LE(file.st_size, 2 * kTableBound);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/vexo_010_003.dat").c_str(), &db), SQLITE_OK);
  const auto present = [&](const std::string& path) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM FileHashCache WHERE Path = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 1;
    sqlite3_finalize(statement);
    return found;
  };
  EXPECT_FALSE(present(first));
  EXPECT_TRUE(present(last));
  sqlite3_close(db);
}

}  // namespace
