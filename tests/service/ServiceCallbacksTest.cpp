/*
 * Checks the two places where the service feeds the scanner: the setting pair that enables Telvo,
 * and the hooks that supply a clean-file cache and file digests. The hook test starts the scanner
 * on a data directory, installs the hooks, then takes one file through unknown, marked clean and
 * overwritten. The cache, its clock and the scanner's cache pointer are process-wide, so the test
 * resets the clock and the pointer at its end.
 */
#include "service/ServiceCallbacks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

#include "scanner/caches/CleanFileCache.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/support/FileHashCacheTestPeer.h"
#include "scanner/core/Scanner.h"
#include "service/support/ServiceDatabases.h"

namespace {

TEST(ServiceCallbacksTest, TelvoNeedsBothSwitches) {
  ServiceDatabases databases;
  // The last case shows that the first switch must be exactly 1: a 2 is not taken as on.
  const struct {
    int32_t cloud, telvo;
    bool enabled;
  } cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}, {0, 0, false}, {2, 1, false}};
  for (const auto& c : cases) {
    databases.settings().setInt("CC.Telvo.Enabled", c.cloud, true);
    databases.settings().setInt("Telvo.Enabled", c.telvo, true);
    EXPECT_EQ(isTelvoEnabled(databases.settings()), c.enabled) << c.cloud << "," << c.telvo;
  }
}

// The scanner's clean-file cache is the process-wide hash cache of its data directory.
TEST(ServiceCallbacksTest, HooksRememberCleanFilesAndAnswerDigests) {
  ServiceDatabases databases;
  Scanner::begin(fromUtf8(databases.root() + "/data/").c_str());
  installScannerHooks();
  ASSERT_EQ(Scanner::cleanCache(), &fileHashCleanCache());
  CleanFileCache& cache = *Scanner::cleanCache();
  EXPECT_EQ(Scanner::hooks().postScanReport, nullptr);
  EXPECT_EQ(Scanner::hooks().expandPath, nullptr);

  // A file only just written is trusted once it has settled: the cache's clock runs ahead.
  FileHashCacheTestPeer::setClock(FileHashCache::instance(),
                                  [] { return static_cast<int64_t>(std::time(nullptr)) + 60; });
  const std::string file = databases.root() + "/abc.txt";
  // The temporary stream is closed at the end of the statement, so the three bytes, with no
  // newline, are on disk before the first query.
  std::ofstream(file) << "abc";
  const std::wstring wide = fromUtf8(file);
  const std::string none;
  const CleanFileQuery asked{wide, 0, none, none, false};
  // Differs from asked only in the last flag: a mark made through one kind of query has to answer
  // the other as well.
  const CleanFileQuery onAccess{wide, 0, none, none, true};
  EXPECT_FALSE(cache.isKnownClean(asked));
  cache.markClean(asked, nullptr, nullptr, nullptr);
  EXPECT_TRUE(cache.isKnownClean(asked));
  EXPECT_TRUE(cache.isKnownClean(onAccess));

  std::string md5, sha1, sha256;
  ASSERT_TRUE(cloudFileHashesCallback(wide, nullptr, nullptr, &md5, &sha1, &sha256));
  // These are the well-known digests of the three bytes "abc"; a trailing newline in the file
  // would change all of them.
  EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Overwritten content is no longer known clean.
  std::ofstream(file) << "abcd";
  EXPECT_FALSE(cache.isKnownClean(asked));
  FileHashCacheTestPeer::setClock(FileHashCache::instance(), {});
  Scanner::setCleanCache(nullptr);
}

}  // namespace
