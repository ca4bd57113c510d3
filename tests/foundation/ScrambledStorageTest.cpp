// Telling plain from scrambled database files, and converting plain files into the scrambled
// form without losing a row whatever step the conversion stops at.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/CryptoVfs.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "support/LogTestHooks.h"
#include "support/ScratchDirectory.h"
#include "support/SqliteTestHelpers.h"

namespace fs = std::filesystem;
using SqliteEasy::isScrambledDatabase;
using SqliteEasy::upgradeToScrambledDatabase;

namespace {

constexpr int kRows = 2000;
// Every row's text, so that a lost, changed or duplicated row changes the figure.
const std::string kChecksumSql = "SELECT count(*) || ':' || sum(length(v)) || ':' || total(id * length(v)) FROM t";

class ScrambledStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(SqliteEasy::initialize(false), SQLITE_OK); }
  void SetUp() override {
    savedDataDirectory_ = dataDirectory;
    dataDirectory = fromUtf8(scratch_.path() + "/");
    resetTraceGateForTesting();  // no trace document here: trace off
    path_ = scratch_ / "vexo_007.dat";
    copy_ = path_ + "_enc";
  }
  void TearDown() override {
    resetTraceGateForTesting();
    dataDirectory = savedDataDirectory_;
  }

  // A database with kRows rows written through the given layer; returns its checksum.
  std::string makeDatabase(const std::string& path, const char* vfs, const char* journalMode = "delete") {
    sqlite3* db = openThrough(path, vfs);
    exec(db, std::string("PRAGMA journal_mode=") + journalMode);
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                 ") INSERT INTO t(v) SELECT 'setting-' || i || '-' || hex(randomblob(i % 40)) FROM n");
    const std::string sum = scalar(db, kChecksumSql);
    sqlite3_close(db);
    return sum;
  }

  // The scrambled form of a plain file, as a complete conversion writes it.
  void scrambledCopyOf(const std::string& plain, const std::string& target) {
    const std::string work = scratch_ / "work.dat";
    fs::copy_file(plain, work, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(upgradeToScrambledDatabase(work));
    fs::rename(work, target);
  }

  // The database at path_ is scrambled, complete and alone.
  void expectConvertedIntact(const std::string& checksum) {
    EXPECT_TRUE(isScrambledDatabase(path_));
    EXPECT_EQ(scalarIn(path_, "crypto", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalarIn(path_, "crypto", kChecksumSql), checksum);
    EXPECT_FALSE(fs::exists(copy_));
    EXPECT_FALSE(fs::exists(copy_ + "-journal"));
  }

  ScratchDirectory scratch_;
  std::wstring savedDataDirectory_;
  std::string path_;
  std::string copy_;
};

// ---- The probe. ----

TEST_F(ScrambledStorage, ProbeTellsScrambledFromEverythingElse) {
  makeDatabase(scratch_ / "plain.db", "unix");
  makeDatabase(scratch_ / "scrambled.db", "crypto");
  makeDatabase(scratch_ / "scrambled-wal.db", "crypto", "wal");
  std::string randomBytes(4096, '\0');
  for (size_t i = 0; i < randomBytes.size(); ++i) randomBytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  scratch_.write("random.bin", randomBytes);
  scratch_.write("empty.db", "");
  scratch_.write("short.db", std::string("SQLite format 3", 15));
  // A plain header in scrambled form, and nothing after it.
  std::string header("SQLite format 3\0", 16);
  std::string scrambledHeader(16, '\0');
  cryptoApplyKeystream(reinterpret_cast<unsigned char*>(scrambledHeader.data()),
                       reinterpret_cast<const unsigned char*>(header.data()), 16, 0);
  scratch_.write("header-only.db", scrambledHeader);
  fs::create_directory(scratch_ / "directory.db");

  struct Case {
    const char* name;
    bool scrambled;
  } cases[] = {
      {"missing.db", false},  {"empty.db", false},        {"short.db", false},
      {"plain.db", false},    {"random.bin", false},      {"directory.db", false},
      {"scrambled.db", true}, {"scrambled-wal.db", true}, {"header-only.db", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isScrambledDatabase(scratch_ / c.name), c.scrambled) << c.name;
  }
  // The probe never creates what it looks for.
  EXPECT_FALSE(fs::exists(scratch_ / "missing.db"));
}

// ---- Converting. ----

struct SlotCase {
  const char* name;
  bool slotGiven;
  bool slotHoldsConnection;
  bool reopen;
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

class Conversion : public ScrambledStorage, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(Conversion, KeepsEveryRowAndLeavesOneScrambledFile) {
  const SlotCase& c = GetParam();
  const std::string checksum = makeDatabase(path_, "unix", "persist");
  sqlite3* slot = nullptr;
  if (c.slotHoldsConnection) {
    slot = openThrough(path_, "unix");
    ASSERT_EQ(scalar(slot, "SELECT count(*) FROM t"), std::to_string(kRows));
  }
  ASSERT_TRUE(upgradeToScrambledDatabase(path_, c.slotGiven ? &slot : nullptr, c.reopen));
  expectConvertedIntact(checksum);
  if (c.reopen) {
    // The slot now holds a connection to the converted file through the layer.
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(scalar(slot, kChecksumSql), checksum);
    exec(slot, "INSERT INTO t(v) VALUES('after conversion')");
    EXPECT_EQ(scalar(slot, "SELECT count(*) FROM t"), std::to_string(kRows + 1));
    sqlite3_close(slot);
    EXPECT_TRUE(isScrambledDatabase(path_));
    EXPECT_EQ(readWhole(path_).find("after conversion"), std::string::npos);
  } else {
    EXPECT_EQ(slot, nullptr);
  }
  // No clear text in the new file.
  EXPECT_EQ(readWhole(path_).find("setting-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Slots, Conversion,
                         ::testing::Values(SlotCase{"NoSlot", false, false, false},
                                           SlotCase{"EmptySlotReopened", true, false, true},
                                           SlotCase{"EmptySlotNotReopened", true, false, false},
                                           SlotCase{"OpenSlotReopened", true, true, true},
                                           SlotCase{"OpenSlotNotReopened", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScrambledStorage, ScrambledFileIsLeftAlone) {
  const std::string checksum = makeDatabase(path_, "crypto");
  const std::string before = readWhole(path_);
  ASSERT_TRUE(upgradeToScrambledDatabase(path_));
  sqlite3* slot = nullptr;
  ASSERT_TRUE(upgradeToScrambledDatabase(path_, &slot, true));
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(readWhole(path_), before);
  EXPECT_EQ(scalarIn(path_, "crypto", kChecksumSql), checksum);
}

TEST_F(ScrambledStorage, RefusalsChangeNothing) {
  makeDatabase(path_, "unix");
  const std::string before = readWhole(path_);
  // Reopening needs a slot to reopen into.
  EXPECT_FALSE(upgradeToScrambledDatabase(path_, nullptr, true));
  // A file that is no database in either form.
  scratch_.write("garbage.dat", std::string(8192, 'g'));
  EXPECT_FALSE(upgradeToScrambledDatabase(scratch_ / "garbage.dat"));
  EXPECT_EQ(readWhole(scratch_ / "garbage.dat"), std::string(8192, 'g'));
  // A missing file is not created.
  EXPECT_FALSE(upgradeToScrambledDatabase(scratch_ / "missing.dat"));
  EXPECT_FALSE(fs::exists(scratch_ / "missing.dat"));

  EXPECT_EQ(readWhole(path_), before);
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    EXPECT_EQ(entry.path().string().find("_enc"), std::string::npos) << entry.path();
  }
}

TEST_F(ScrambledStorage, CopyThatCannotBeCreatedIsAFailedConversionNotAnException) {
  const std::string checksum = makeDatabase(path_, "unix");
  // A directory that cannot be removed stands where the copy would go.
  fs::create_directories(copy_ + "/inside");
  sqlite3* slot = openThrough(path_, "unix");
  bool converted = true;
  EXPECT_NO_THROW(converted = upgradeToScrambledDatabase(path_, &slot, true));
  EXPECT_FALSE(converted);
  // The caller keeps its working connection on the untouched plain file.
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(scalar(slot, kChecksumSql), checksum);
  sqlite3_close(slot);
  EXPECT_FALSE(isScrambledDatabase(path_));
  EXPECT_EQ(scalarIn(path_, "unix", kChecksumSql), checksum);
}

TEST_F(ScrambledStorage, BusySourceEndsTheCopyAfterBoundedRetries) {
  const std::string checksum = makeDatabase(path_, "unix");
  // Another connection is writing: the source cannot even be read.
  sqlite3* writer = openThrough(path_, "unix");
  exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES('in flight');");

  // The retry loop on its own, with a small bound, counted by its trace lines.
  scratch_.write("debugConfigJson", R"({ "EnabledOutputDebugString" : true })");
  resetTraceGateForTesting();
  {
    sqlite3* source = openThrough(path_, "unix", SQLITE_OPEN_READONLY);
    sqlite3* target = openThrough(":memory:", nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    ASSERT_NE(backup, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SqliteEasy::copyAllPages(backup, 3, 1), SQLITE_BUSY);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    sqlite3_backup_finish(backup);
    sqlite3_close(target);
    sqlite3_close(source);
    size_t tries = 0;
    for (size_t at = trace.find("sqlite Backup failed. Its trying again"); at != std::string::npos;
         at = trace.find("sqlite Backup failed. Its trying again", at + 1)) {
      ++tries;
    }
    EXPECT_EQ(tries, 4u) << trace;  // the first attempt and three retries
  }
  fs::remove(scratch_ / "debugConfigJson");
  resetTraceGateForTesting();

  // The conversion gives up (after the default bound), and keeps the original.
  EXPECT_FALSE(upgradeToScrambledDatabase(path_));
  EXPECT_FALSE(fs::exists(copy_));
  exec(writer, "ROLLBACK");
  sqlite3_close(writer);
  EXPECT_FALSE(isScrambledDatabase(path_));
  EXPECT_EQ(scalarIn(path_, "unix", kChecksumSql), checksum);
}

// ---- A conversion stopped at every step. ----

struct InterruptCase {
  const char* name;
  bool originalPresent;
  // What the copy looks like: none, complete, cut in the middle, or not a database at all.
  enum Copy { None, Complete, Partial, Garbage } copy;
  bool copyJournal;  // a leftover journal of the copy as well
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class InterruptedConversion : public ScrambledStorage, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedConversion, LosesNothing) {
  const InterruptCase& c = GetParam();
  const std::string checksum = makeDatabase(path_, "unix");
  if (c.copy != InterruptCase::None) {
    scrambledCopyOf(path_, copy_);
    if (c.copy == InterruptCase::Partial) fs::resize_file(copy_, fs::file_size(copy_) / 2);
    if (c.copy == InterruptCase::Garbage) std::ofstream(copy_, std::ios::trunc) << std::string(3000, 'x');
  }
  if (c.copyJournal) std::ofstream(copy_ + "-journal") << std::string(5000, 'j');
  if (!c.originalPresent) fs::remove(path_);

  const bool recoverable = c.originalPresent || c.copy == InterruptCase::Complete;
  if (recoverable) {
    ASSERT_TRUE(upgradeToScrambledDatabase(path_)) << c.name;
    expectConvertedIntact(checksum);
    // Nothing left behind that a later start could mistake for data.
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      EXPECT_EQ(entry.path().string().find("_enc"), std::string::npos) << entry.path();
    }
  } else {
    // Only a copy that is no database: nothing to restore, and nothing is destroyed.
    EXPECT_FALSE(upgradeToScrambledDatabase(path_));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(fs::exists(copy_));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedConversion,
                         ::testing::Values(
                             // Stopped while copying: the original is intact, the copy is a fragment.
                             InterruptCase{"PartialCopyBesideOriginal", true, InterruptCase::Partial, true},
                             InterruptCase{"GarbageCopyBesideOriginal", true, InterruptCase::Garbage, false},
                             // Stopped after the copy was flushed, before the rename.
                             InterruptCase{"CompleteCopyBesideOriginal", true, InterruptCase::Complete, false},
                             // The original gone (removed before a rename that never happened).
                             InterruptCase{"LoneCompleteCopy", false, InterruptCase::Complete, false},
                             InterruptCase{"LoneGarbageCopy", false, InterruptCase::Garbage, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScrambledStorage, LoneCopyIsRestoredByEveryOpen) {
  const std::string checksum = makeDatabase(path_, "unix");
  scrambledCopyOf(path_, copy_);
  fs::remove(path_);
  // The probe is what every database open starts with.
  EXPECT_TRUE(isScrambledDatabase(path_));
  expectConvertedIntact(checksum);

  // The wrapper's own open does the same.
  scrambledCopyOf(path_, copy_);
  fs::remove(path_);
  {
    auto db = SqliteEasy::openDatabase(path_, false, false, false, "crypto");
    SqliteEasy::SqliteStatement count(db, kChecksumSql);
    SqliteEasy::SqliteQuery query = count.execute();
    ASSERT_EQ(query.step(), SQLITE_ROW);
    EXPECT_EQ(query.getText(0), checksum);
  }
  expectConvertedIntact(checksum);
}

TEST_F(ScrambledStorage, LoneCopyTakesItsHotJournalAlong) {
  // A copy that was being written when the process died, with its original already gone:
  // its journal must travel with it, or the half-written pages would become the database.
  const std::string checksum = makeDatabase(copy_, "crypto");
  ASSERT_TRUE(killMidTransaction(copy_, "crypto", bigUncommittedTransaction("delete")));
  ASSERT_TRUE(fs::exists(copy_ + "-journal"));
  ASSERT_FALSE(fs::exists(path_));

  EXPECT_TRUE(isScrambledDatabase(path_));
  EXPECT_FALSE(fs::exists(copy_ + "-journal"));
  expectConvertedIntact(checksum);
  EXPECT_EQ(scalarIn(path_, "crypto", "SELECT count(*) FROM t WHERE v LIKE 'uncommitted%'"), "0");
}

}  // namespace
