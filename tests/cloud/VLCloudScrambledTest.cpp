/*
 * Writes a few rows through VLCloud while the scrambling layer is SQLite's default, then checks
 * the raw bytes for readable text and reads the rows back with the sqlite3 command through the
 * loadable extension. The default layer belongs to the whole process, so it is saved before the
 * change and put back once the store is closed.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "cloud/VLCloud.h"
#include "cloud/support/CloudStoreShell.h"
#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"

namespace {

// The daemon makes the scrambling layer the default before it creates the store, so the file
// on disk is scrambled; an administrator reads it with the sqlite3 command and the layer's
// loadable extension.
TEST(VLCloudScrambledTest, DefaultScramblingLayerStoresTheFileScrambledAndTheShellReadsIt) {
  const std::string extension = std::string(VEXO_BINARY_DIR) + "/tools/crypto_ext/libvexo_crypto_ext.so";
  if (!std::filesystem::exists(extension)) GTEST_SKIP() << "extension not built: " << extension;
  if (!haveProgram("sqlite3")) GTEST_SKIP() << "no sqlite3 command";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer-built extension cannot load into the uninstrumented shell";
#endif
  // Taken before initialize(true) replaces the default; afterwards a null name would find the
  // scrambling layer instead.
  sqlite3_vfs* plain = sqlite3_vfs_find(nullptr);
  ASSERT_EQ(SqliteEasy::initialize(true), SQLITE_OK);

  TempDir dir;
  const std::string path = dir / VLCloud::kFileName;
  {
    // The inner scope closes the store, which lets SQLite write the journal back into the file
    // read below.
    VLCloud store(fromUtf8(path));
    ASSERT_TRUE(store.isOpen());
    for (int n = 1; n <= 3; ++n)
      ASSERT_TRUE(store.addCloudData("Event", {{"GUID", std::to_string(n)}}, {{"secret", "visible-text"}}, 0, 0));
    store.setConfig("clientid", "client-uuid");
  }
  sqlite3_vfs_register(plain, 1);

  EXPECT_TRUE(SqliteEasy::isScrambledDatabase(path));
  EXPECT_EQ(readWholeFile(path).find("visible-text"), std::string::npos);
  // An ordinary SQLite file begins with this text.
  EXPECT_EQ(readWholeFile(path).find("SQLite format 3"), std::string::npos);

  // Drops the three characters of ".so"; SQLite tries the platform's suffix itself.
  const std::string module = extension.substr(0, extension.size() - 3);
  // The shell starts in memory because the extension must register "crypto" before a file can be
  // opened through it.
  const ShellResult shell =
      runSqliteShell(":memory:", ".load " + module + "\n.open file:" + path +
                                     "?vfs=crypto\n"
                                     "PRAGMA integrity_check; PRAGMA user_version; PRAGMA journal_mode;"
                                     "SELECT count(*) FROM CloudData WHERE CloudData LIKE '%visible-text%';"
                                     "SELECT Value FROM CloudConfig WHERE Key='clientid';");
  EXPECT_EQ(shell.status, 0) << shell.output;
  EXPECT_EQ(shell.output, "ok\n1\nwal\n3\nclient-uuid\n");
}

}  // namespace
