// The report database's file: how it is stored, reopened, upgraded from earlier layouts, and
// what a closed database answers.
#include "settings/support/ReportDatabaseSupport.h"

#include "foundation/FileHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace report_test;

namespace {

// ---- The file ----

TEST_F(ReportDatabaseTest, FileIsNotReadableAsPlainSqlite) {
  // One report is written first so that the file has a row to count.
  reports_->reportUpdate(L"SYSTEM", 1);
  std::ifstream file(path(), std::ios::binary);
  char header[16] = {};
  file.read(header, sizeof header);
  // The SQLite file header is 15 characters and a terminating zero byte, so all 16 bytes of the
  // literal are compared.
  EXPECT_NE(std::memcmp(header, "SQLite format 3", 16), 0);
  EXPECT_TRUE(SqliteEasy::isScrambledDatabase(path()));

  // "unix" is SQLite's ordinary file layer, which sees the stored bytes as they are and must fail
  // on them. The connection below reads the same file through "crypto" and gets the row.
  RawConnection plain(path(), "unix");
  EXPECT_NE(plain.exec("SELECT count(*) FROM reports;"), SQLITE_OK);
  RawConnection scrambled(path(), "crypto");
  EXPECT_EQ(scrambled.integer("SELECT count(*) FROM reports;"), 1);
  EXPECT_EQ(scrambled.integer("SELECT version FROM db_version WHERE id = 1;"), 3);
  // Eight columns are not numbered: id, type, subType, date and the four that identify the user
  // and machine. The other 80 are i1 to i40 and w1 to w40.
  EXPECT_EQ(scrambled.integer("SELECT count(*) FROM pragma_table_info('reports');"), 88);
}

// Returns only the permission bits. If stat fails, that is recorded as a test failure, and the
// zeroed struct gives mode 0, which also misses the expected 0600.
mode_t fileMode(const std::string& file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 0777;
}

TEST_F(ReportDatabaseTest, ReopeningKeepsRowsUsesPersistentJournalAndPrivateFiles) {
  EXPECT_EQ(fileMode(path()), 0600u) << "also the converted file that replaced the new one";
  reports_->reportUpdate(L"SYSTEM", 1);
  // The first database object is destroyed before the file is opened again, so the second one has
  // to find the row on disk. The id of the next report continues at 2.
  reports_.reset();
  openReports();
  ASSERT_TRUE(reports_->isOpen());
  reports_->reportUpdate(L"SYSTEM", 2);
  EXPECT_EQ(all().size(), 2u);
  EXPECT_EQ(reports_->lastReportId(), 2);

  const std::string journal = path() + "-journal";
  EXPECT_TRUE(fs::exists(journal)) << "the journal stays between transactions";
  for (const std::string& file : {path(), journal}) EXPECT_EQ(fileMode(file), 0600u) << file;
}

TEST_F(ReportDatabaseTest, SecondOpenChangesNothing) {
  reports_->reportUpdate(L"SYSTEM", 1);
  // Opening an already open database is ignored: no second file appears, and the listing still
  // comes from the first one.
  reports_->open(dir_.file("elsewhere.dat"));
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere.dat")));
  EXPECT_EQ(all().size(), 1u);
}

// Files written by earlier versions of the schema, built here column by column.
struct OldLayout {
  // The version is used to label a failure and to choose the extra checks. The script entries run
  // in order, and one entry may hold several statements.
  int version;
  std::vector<std::string> script;
};

std::vector<OldLayout> oldLayouts() {
  // Version 1 has 18 columns: id, type, subType, seven integers, seven texts and the date.
  const std::string v1 =
      "CREATE TABLE 'reports' ( 'id' integer PRIMARY KEY AUTOINCREMENT, 'type' integer, "
      "'subType' integer, 'i1' integer, 'i2' integer, 'i3' integer, 'i4' integer, "
      "'i5' integer, 'i6' integer, 'i7' integer, 'w1' text, 'w2' text, 'w3' text, "
      "'w4' text, 'w5' text, 'w6' text, 'w7' text, 'date' integer );"
      "CREATE TABLE 'db_version' ('id' integer primary key autoincrement, "
      "'version' integer DEFAULT 1);";
  // The first row fills i1, i7, w1 and w7, the two ends of the old numbered ranges, and leaves the
  // columns between them NULL.
  const std::string v1Rows =
      "INSERT INTO reports (type, subType, i1, i7, w1, w7, date) "
      "VALUES (1, 1, 11, 17, 'first', 'seventh', 1400000000);"
      "INSERT INTO reports (type, subType, i1, w1, date) VALUES (2, 3, 1, 'SYSTEM', 1400000100);";
  // The two BLOB columns default to NULL, so old rows have no address or guid, and the listing
  // must turn that into all zeros.
  const std::string v2Columns =
      "ALTER TABLE reports ADD COLUMN 'consoleUsername' TEXT DEFAULT '';"
      "ALTER TABLE reports ADD COLUMN 'firstMacAddress' BLOB DEFAULT NULL;"
      "ALTER TABLE reports ADD COLUMN 'guid' BLOB DEFAULT NULL;"
      "ALTER TABLE reports ADD COLUMN 'hddSerial' TEXT DEFAULT '';";
  // In the version 2 file only row 2 gets values in the added columns. Row 1 therefore looks the
  // same in both layouts, and one set of checks serves both.
  return {
      {1, {v1, v1Rows, "INSERT INTO db_version (id, version) VALUES (1, 1);"}},
      {2,
       {v1, v1Rows, v2Columns, "INSERT INTO db_version (id, version) VALUES (1, 2);",
        "UPDATE reports SET consoleUsername = 'root', hddSerial = 'disk', "
        "firstMacAddress = x'010203040506', guid = x'00112233445566778899aabbccddeeff' "
        "WHERE id = 2;"}},
  };
}

TEST(ReportDatabaseUpgradeTest, OlderFilesKeepTheirRowsAndReachTheCurrentLayout) {
  for (const OldLayout& layout : oldLayouts()) {
    SCOPED_TRACE("version " + std::to_string(layout.version));
    TempDirectory dir;
    const std::string path = dir.file("vexo_002.dat");
    {
      // The old file is written as plain SQLite, and the connection closes with this block before
      // ReportDatabase opens the file.
      RawConnection old(path, "unix");
      for (const std::string& sql : layout.script) ASSERT_EQ(old.exec(sql), SQLITE_OK) << sql;
    }
    FakeMachine machine;
    ReportDatabase reports(machine.collector(), machine.clock());
    reports.open(path);
    ASSERT_TRUE(reports.isOpen());
    EXPECT_TRUE(SqliteEasy::isScrambledDatabase(path));
    // The scrambled copy is built under this name, and nothing may be left there after a
    // successful conversion.
    EXPECT_FALSE(fs::exists(path + "_enc"));

    const auto rows = reports.listReportsAfter(0, -1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].type, 1);
    // Field numbers start at 1 in the record too, so i[1] is column i1.
    EXPECT_EQ(rows[0].i[1], 11);
    EXPECT_EQ(rows[0].i[7], 17);
    EXPECT_EQ(rows[0].w[1], L"first");
    EXPECT_EQ(rows[0].w[7], L"seventh");
    EXPECT_EQ(rows[0].date, 1400000000);
    EXPECT_EQ(rows[0].firstMacAddress, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(rows[0].guid, zeroGuid());
    EXPECT_EQ(rows[0].consoleUsername, L"");
    // Neither old layout has i40 or w40. The upgrade adds them, and old rows read as 0 and empty
    // text there.
    EXPECT_EQ(rows[0].i[40], 0);
    EXPECT_EQ(rows[0].w[40], L"");
    EXPECT_EQ(rows[1].w[1], L"SYSTEM");
    if (layout.version == 2) {
      EXPECT_EQ(rows[1].consoleUsername, L"root");
      EXPECT_EQ(rows[1].hddSerial, "disk");
      EXPECT_EQ(rows[1].firstMacAddress, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
      EXPECT_EQ(rows[1].guid[15], 0xff);
    }

    reports.reportUpdate(L"SYSTEM", 1);
    // Numbering goes on after the two old rows, which shows that the upgrade kept their ids.
    EXPECT_EQ(reports.lastReportId(), 3);
    // Closes the database before its file is inspected over a raw connection.
    reports.finalize();

    RawConnection scrambled(path, "crypto");
    EXPECT_EQ(scrambled.integer("SELECT version FROM db_version WHERE id = 1;"), 3);
    EXPECT_EQ(scrambled.integer("SELECT count(*) FROM pragma_table_info('reports');"), 88);
  }
}

TEST(ReportDatabaseUpgradeTest, FailedConversionLeavesAWorkingPlainFile) {
  TempDirectory dir;
  const std::string path = dir.file("vexo_002.dat");
  // The scrambled copy cannot be created where a directory (that nothing may remove)
  // takes its name.
  ASSERT_TRUE(fs::create_directory(path + "_enc"));
  // A file inside makes the directory non-empty, so a simple remove of the name fails as well.
  std::ofstream(path + "_enc/keep") << "x";
  FakeMachine machine;
  {
    ReportDatabase reports(machine.collector(), machine.clock());
    reports.open(path);
    ASSERT_TRUE(reports.isOpen());
    reports.reportUpdate(L"SYSTEM", 1);
    // The report is written to the plain file: a failed conversion costs the scrambling, not the
    // database.
    EXPECT_EQ(reports.lastReportId(), 1);
  }
  EXPECT_FALSE(SqliteEasy::isScrambledDatabase(path));
  {
    RawConnection plain(path, "unix");
    // The layout upgrade does not depend on the conversion: the plain file has reached version 3.
    EXPECT_EQ(plain.integer("SELECT version FROM db_version WHERE id = 1;"), 3);
  }
  // A later start keeps using the plain file without converting it again.
  fs::remove_all(path + "_enc");
  // The obstacle is gone by now, so a conversion could succeed, yet the file must stay plain and
  // keep its report.
  ReportDatabase again(machine.collector(), machine.clock());
  again.open(path);
  ASSERT_TRUE(again.isOpen());
  EXPECT_EQ(again.lastReportId(), 1);
  EXPECT_FALSE(SqliteEasy::isScrambledDatabase(path));
}

TEST(ReportDatabaseOpenTest, ClosedDatabaseGivesFixedResults) {
  TempDirectory dir;
  FakeMachine machine;
  // Each attempt brings a new database object into a closed state in its own way. One set of
  // checks below then shows that the answers do not depend on how it got there.
  struct Attempt {
    const char* name;
    std::function<void(ReportDatabase&)> prepare;
  };
  const Attempt attempts[] = {
      {"never opened", [](ReportDatabase&) {}},
      {"path is a directory",
       [&dir](ReportDatabase& db) {
         fs::create_directory(dir.file("adir"));
         db.open(dir.file("adir"));
       }},
      {"not a database",
       [&dir](ReportDatabase& db) {
         // The temporary stream is closed at the end of this statement, so all 4096 bytes are in
         // the file before it is opened.
         std::ofstream(dir.file("garbage.dat")) << std::string(4096, 'x');
         db.open(dir.file("garbage.dat"));
       }},
      {"finalized",
       [&dir](ReportDatabase& db) {
         // The only attempt that was open for a while; finalize has to bring it back to the closed
         // answers.
         db.open(dir.file("ok.dat"));
         EXPECT_TRUE(db.isOpen());
         db.finalize();
       }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    ReportDatabase reports(machine.collector(), machine.clock());
    attempt.prepare(reports);
    EXPECT_FALSE(reports.isOpen());
    reports.reportUpdate(L"SYSTEM", 1);  // lost, not crashed
    // The closed answer is -1, which a caller can tell from the 0 of an open, empty table.
    EXPECT_EQ(reports.lastReportId(), -1);
    EXPECT_TRUE(reports.listReportsAfter(0, -1).empty());
    EXPECT_TRUE(reports.listAllReports().empty());
    EXPECT_EQ(reports.countReportsAfter(2, 0), 0);
    // These two return nothing to check; the test only needs them to come back on a closed
    // database.
    reports.pruneReports(0, 0);
    reports.deleteAllReports();
  }
}

}  // namespace
