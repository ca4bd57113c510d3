/*
 * Tests a report database from several sides: which column each kind of report lands in, which
 * settings suppress a report, which totals a finished scan changes, and how rows are listed,
 * counted, pruned and deleted. Reports go in through the public methods and come back through the
 * listings; for the column checks a raw SQLite connection also reads the same row by column name.
 * The identity tests run on a fake machine with a clock they can set, so ageing needs no waiting.
 * The last part covers limits applied while writing and batches, which hold back one thread's
 * reports until the outermost batch ends.
 */
#include "settings/ReportDatabase.h"
#include "common/TempDir.h"
#include "settings/SettingsDatabase.h"
#include "settings/support/ReportDatabaseSupport.h"

#include "foundation/FileHelpers.h"
#include "foundation/SqliteEasy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace report_test;

namespace {

// Every column of one row, read by column name, so that a mapping that is consistently
// wrong in both the insert and the listing still shows.
struct StoredRow {
  // The maps are keyed by field number from 1, like the column names, and the two blobs are held
  // as byte strings.
  int64_t type = 0, subType = 0, date = 0;
  std::map<int, int64_t> i;
  std::map<int, std::u16string> w;
  std::u16string consoleUsername;
  std::string firstMacAddress, guid, hddSerial;
};

// Reads one row without the mapping code under test. The seven fixed columns take positions 0 to
// 6, so field k of the integers is at 6 + k and the texts follow after all the integers: i1 is at
// 7, and with 40 fields w1 is at 47.
StoredRow readStoredRow(const std::string& path, int32_t id) {
  // The file may be scrambled or plain, so its state decides which file layer can read it.
  RawConnection raw(path, SqliteEasy::isScrambledDatabase(path) ? "crypto" : "unix");
  std::string sql = "SELECT type, subType, date, consoleUsername, firstMacAddress, guid, hddSerial";
  for (int k = 1; k <= ReportRecord::kFieldCount; ++k) sql += ", i" + std::to_string(k);
  for (int k = 1; k <= ReportRecord::kFieldCount; ++k) sql += ", w" + std::to_string(k);
  sql += " FROM reports WHERE id = " + std::to_string(id);
  StoredRow row;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // SQLite owns the returned text and may free it on the next step or finalize, so it is copied.
  // NULL becomes an empty string, which means the two cannot be told apart here.
  auto text16 = [&](int column) {
    const void* units = sqlite3_column_text16(statement, column);
    return units ? std::u16string(static_cast<const char16_t*>(units)) : std::u16string();
  };
  // The length is asked for after the blob itself, because the first call may convert the value
  // and so change its size.
  auto blob = [&](int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    return std::string(static_cast<const char*>(bytes), bytes ? sqlite3_column_bytes(statement, column) : 0);
  };
  row.type = sqlite3_column_int64(statement, 0);
  row.subType = sqlite3_column_int64(statement, 1);
  row.date = sqlite3_column_int64(statement, 2);
  row.consoleUsername = text16(3);
  row.firstMacAddress = blob(4);
  row.guid = blob(5);
  if (const unsigned char* text = sqlite3_column_text(statement, 6)) {
    row.hddSerial = reinterpret_cast<const char*>(text);
  }
  for (int k = 1; k <= ReportRecord::kFieldCount; ++k) {
    // Must match the order in which the column names were appended above: all the integers first,
    // then all the texts.
    row.i[k] = sqlite3_column_int64(statement, 6 + k);
    row.w[k] = text16(6 + ReportRecord::kFieldCount + k);
  }
  // Comes last, when each value has been copied out; the pointers SQLite handed out end with the
  // statement.
  sqlite3_finalize(statement);
  return row;
}

// Turns each wide character into one 16-bit unit for comparison with the text SQLite returns. It
// makes no surrogate pairs, so it suits text whose characters fit into 16 bits each.
std::u16string toU16(const std::wstring& text) {
  std::u16string result;
  for (wchar_t unit : text) result.push_back(static_cast<char16_t>(unit));
  return result;
}

// Formats in the local time zone, as the record's dateText must be.
std::string localTimeText(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&value, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// ---- Every report kind, every column ----

ThreatReport sampleThreat() {
  // Most values differ from each other, so two swapped columns show up as a mismatch.
  ThreatReport threat;
  // The name ends in two characters outside ASCII, one accented and one Chinese, so the conversion
  // to the database text and back is tested too.
  threat.malwareName = L"Trojan.Test.\u00e9\u4e2d";
  threat.finalAction = 3;
  threat.filePath = L"/home/user/infected.bin";
  threat.count = 1;
  threat.taskId = 42;
  threat.processUserName = L"alice";
  threat.processExecutable = L"/usr/bin/cat";
  threat.sha1 = L"a9993e364706816aba3e25717850c26c9cd0d89d";
  threat.spareText1 = L"s1";
  threat.spareText2 = L"s2";
  threat.origin = 8;
  threat.size = 1024;
  // Larger than 4294967295, the most that 32 bits hold, so a column or variable cut to 32 bits
  // would change it. The file size of 7000000000 below does the same.
  threat.spareNumber1 = 5000000000LL;
  threat.accessTime = 1600000001;
  threat.modificationTime = 1600000002;
  threat.fileSize = 7000000000LL;
  threat.spareNumber2 = 77;
  threat.accessCode = 1;
  threat.reportType = 1;
  threat.spareText3 = L"s3";
  threat.archivePath = L"/home/user/outer.zip";
  threat.memberPath = L"inner/infected.bin";
  threat.archiveTypeName = L"zip";
  threat.archiveDepth = 2;
  return threat;
}

// One kind of report with what it must leave in the table. The build function gets both the
// database and the settings because some report methods consult the settings.
struct KindCase {
  const char* name;
  std::function<void(ReportDatabase&, SettingsDatabase&)> build;
  int32_t type;
  int32_t subType;
  std::map<int, int64_t> integers;    // fields not listed must be 0
  std::map<int, std::wstring> texts;  // fields not listed must be empty
  int64_t callerDate;                 // 0: the time of the insert
};

std::vector<KindCase> kindCases() {
  const ThreatReport threat = sampleThreat();
  // The mount point depends on the machine running the test, so it is computed from the path with
  // the helper instead of being written down.
  const std::wstring mount = findMountPointWide(threat.filePath);
  return {
      {"malware",
       [threat](ReportDatabase& db, SettingsDatabase& s) { db.reportMalwareFound(s, threat); },
       1,
       1,
       {{1, 3},
        {2, 1},
        {3, 42},
        {4, 8},
        {5, 1024},
        {6, 5000000000LL},
        {7, 1600000001},
        {8, 1600000002},
        {9, 7000000000LL},
        {10, 77},
        {11, 1},
        {12, 2}},
       {{1, threat.malwareName},
        {2, L"/home/user/infected.bin"},
        {3, L"alice"},
        {4, L"/usr/bin/cat"},
        {5, mount},
        {6, L"s1"},
        {7, L"a9993e364706816aba3e25717850c26c9cd0d89d"},
        {8, L"-"},
        {9, L"s2"},
        {10, L"s3"},
        {11, L"/home/user/outer.zip"},
        {12, L"zip"},
        {13, L"inner/infected.bin"}},
       0},
      {"update",
       [](ReportDatabase& db, SettingsDatabase&) { db.reportUpdate(L"SYSTEM", 1); },
       2,
       3,
       {{1, 1}},
       {{1, L"SYSTEM"}},
       0},
      {"text event",
       [](ReportDatabase& db, SettingsDatabase&) { db.reportTextEvent(L"a", L"b", L"c"); },
       2,
       7,
       {{1, 1}},
       {{1, L"a"}, {2, L"b"}, {3, L"c"}},
       0},
      {"server connected",
       [](ReportDatabase& db, SettingsDatabase&) { db.reportServerConnected(3600); },
       2,
       11,
       {{4, 3600}},
       {},
       0},
      {"server disconnected",
       [](ReportDatabase& db, SettingsDatabase&) { db.reportServerDisconnected(86400LL * 100); },
       2,
       12,
       {{4, 86400LL * 100}},
       {},
       0},
      {"settings change",
       [](ReportDatabase& db, SettingsDatabase& s) { db.reportSettingsChange(s, 30, 4, L"/usr/bin/evil"); },
       2,
       30,
       {{1, 4}},
       {{1, L"/usr/bin/evil"}},
       0},
      {"scan statistics",
       [](ReportDatabase& db, SettingsDatabase& s) {
         // The arguments do not all land where their order suggests: 1234 and 5 become i6 and i7,
         // but the following 17 is stored as text in w2, and 12 goes into i8. Field i3 is not
         // listed below and so must be 0.
         db.reportScanStatistics(s, L"Server", 2, 1, 0, 1700000000, 1700000600, 1234, 5, 17, 12);
       },
       3,
       1,
       {{1, 2}, {2, 1}, {4, 1700000000}, {5, 1700000600}, {6, 1234}, {7, 5}, {8, 12}},
       {{1, L"Server"}, {2, L"17"}},
       0},
      {"device",
       [](ReportDatabase& db, SettingsDatabase&) {
         // The two names end up in reverse order: the second argument is w2 and the first is w3,
         // while w1 stays empty. The last argument is the report's date, so this case has a fixed
         // one.
         db.reportDeviceEvent(L"USB_Disk", L"USB Disk", 5, 1, true, 1500000000);
       },
       5,
       2,
       {{1, 1}, {2, 5}, {3, 1}},
       {{2, L"USB Disk"}, {3, L"USB_Disk"}},
       1500000000},
  };
}

TEST_F(ReportDatabaseTest, EveryKindStoresItsFieldsInTheirColumns) {
  // These three switches allow the kinds that depend on a setting. With one of them off, a case
  // would store nothing and fail on the row count.
  settings_.setInt("CC.Reporting.SG.malwareFound", 1, true);
  settings_.setInt("CC.Reporting.User.enabled", 1, true);
  settings_.setInt("CC.Reporting.User.ChangeInQuorvexSettings", 1, true);
  std::set<std::array<uint8_t, 16>> guids;

  for (const KindCase& kind : kindCases()) {
    SCOPED_TRACE(kind.name);
    // The listing below asks for rows after this id, so it returns only what the current case
    // wrote, although all cases share one table.
    const int32_t before = reports_->lastReportId();
    const int64_t start = time(nullptr);
    kind.build(*reports_, settings_);
    // The store reads the precise clock; time() may still show the second before for up to a
    // tick after a second boundary.
    const int64_t end =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    const std::vector<ReportRecord> listed = reports_->listReportsAfter(before, -1);
    // Asserted rather than expected, because the next line takes the first element.
    ASSERT_EQ(listed.size(), 1u);
    const ReportRecord& record = listed[0];
    // The same row is now held twice: as the listing returns it and as the columns hold it. The
    // checks compare both with the expected values.
    const StoredRow stored = readStoredRow(path(), record.id);

    EXPECT_EQ(record.type, kind.type);
    EXPECT_EQ(record.subType, kind.subType);
    EXPECT_EQ(stored.type, kind.type);
    EXPECT_EQ(stored.subType, kind.subType);
    for (int k = 1; k <= ReportRecord::kFieldCount; ++k) {
      SCOPED_TRACE("field " + std::to_string(k));
      const auto integer = kind.integers.find(k);
      // A field missing from the map is expected to be 0, or empty for the texts, so a value
      // written to a wrong column fails twice: where it is missing and where it turned up.
      const int64_t expectedInteger = integer == kind.integers.end() ? 0 : integer->second;
      const auto text = kind.texts.find(k);
      const std::wstring expectedText = text == kind.texts.end() ? L"" : text->second;
      EXPECT_EQ(record.i[k], expectedInteger);
      EXPECT_EQ(stored.i.at(k), expectedInteger);
      EXPECT_EQ(record.w[k], expectedText);
      EXPECT_EQ(stored.w.at(k), toU16(expectedText));
    }
    // Kinds that bring their own date must keep it exactly. For the others only the interval
    // around the call is known.
    if (kind.callerDate != 0) {
      EXPECT_EQ(record.date, kind.callerDate);
    } else {
      EXPECT_GE(record.date, start);
      EXPECT_LE(record.date, end);
    }
    EXPECT_EQ(stored.date, record.date);
    EXPECT_EQ(record.dateText, localTimeText(record.date));
    EXPECT_EQ(record.consoleUsername, getCurrentUserName());
    EXPECT_EQ(stored.consoleUsername, toU16(getCurrentUserName()));
    EXPECT_EQ(record.firstMacAddress, kMac);
    EXPECT_EQ(stored.firstMacAddress, std::string(kMac.begin(), kMac.end()));
    EXPECT_EQ(record.hddSerial, kDisk);
    EXPECT_EQ(stored.hddSerial, kDisk);
    EXPECT_NE(record.guid, zeroGuid());
    // The guid cannot be predicted, so the stored bytes are compared with those in the listing.
    EXPECT_EQ(stored.guid, std::string(record.guid.begin(), record.guid.end()));
    EXPECT_TRUE(guids.insert(record.guid).second) << "every report gets its own guid";
  }
}

// ---- Settings that decide and totals that add up ----

TEST_F(ReportDatabaseTest, DetectionIsReportedOnlyWhenEnabled) {
  // Both settings start with recognisable values, so the first half can show that a report
  // suppressed by its switch leaves them alone as well.
  settings_.setString("private.LastMalwareName", "earlier", true);
  settings_.setInt("private.LastActionOnMalware", 9, true);
  settings_.setInt("CC.Reporting.SG.malwareFound", 0, true);
  const ThreatReport threat = sampleThreat();

  reports_->reportMalwareFound(settings_, threat);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(settings_.getString("private.LastMalwareName", ""), "earlier");
  EXPECT_EQ(settings_.getInt("private.LastActionOnMalware", 0), 9);

  // The same threat is reported again with only the switch changed, so the one row and the new
  // settings values come from this call.
  settings_.setInt("CC.Reporting.SG.malwareFound", 1, true);
  reports_->reportMalwareFound(settings_, threat);
  EXPECT_EQ(all().size(), 1u);
  // The settings hold the name as UTF-8 text, so the two characters outside ASCII are checked
  // after conversion. The action, 3, is the finalAction of the sample.
  EXPECT_EQ(settings_.getString("private.LastMalwareName", ""), "Trojan.Test.\u00e9\u4e2d");
  EXPECT_EQ(settings_.getInt("private.LastActionOnMalware", 0), 3);
}

// Clears the archive members of the sample and checks that their columns, w11 to w13 and i12, are
// empty. Column w8 holds a dash here just as it does for a threat inside an archive.
TEST_F(ReportDatabaseTest, DetectionOutsideArchivesHasEmptyArchiveFields) {
  settings_.setInt("CC.Reporting.SG.malwareFound", 1, true);
  ThreatReport threat = sampleThreat();
  threat.archivePath.clear();
  threat.memberPath.clear();
  threat.archiveTypeName.clear();
  threat.archiveDepth = 0;
  reports_->reportMalwareFound(settings_, threat);
  const auto listed = all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].w[11], L"");
  EXPECT_EQ(listed[0].w[12], L"");
  EXPECT_EQ(listed[0].w[13], L"");
  EXPECT_EQ(listed[0].i[12], 0);
  EXPECT_EQ(listed[0].w[8], L"-");
}

TEST_F(ReportDatabaseTest, RemoteActionIsReportedOnlyWhenEveryGateAllows) {
  // One combination of the three settings and whether a report must come out of it.
  struct Gates {
    int liteMode, userEnabled, changeInSettings;
    bool reported;
  };
  // Only lite mode off with both other switches on lets the report through. The next three rows
  // each change one setting from that combination, so each is shown to block on its own.
  const Gates cases[] = {
      {0, 1, 1, true}, {1, 1, 1, false}, {0, 0, 1, false}, {0, 1, 0, false}, {0, 0, 0, false},
  };
  for (const Gates& gates : cases) {
    SCOPED_TRACE(testing::Message() << gates.liteMode << gates.userEnabled << gates.changeInSettings);
    settings_.setInt("Advanced.LiteMode.Enabled", gates.liteMode, true);
    settings_.setInt("CC.Reporting.User.enabled", gates.userEnabled, true);
    settings_.setInt("CC.Reporting.User.ChangeInQuorvexSettings", gates.changeInSettings, true);
    // Empties the table so that the count below belongs to this combination alone.
    reports_->deleteAllReports();
    reports_->reportSettingsChange(settings_, 28, 1, L"");
    EXPECT_EQ(all().size(), gates.reported ? 1u : 0u);
  }
}

TEST_F(ReportDatabaseTest, FinishedScansAddUpTotalsAndStampOnlyFullScans) {
  // The file total starts at 100 to show that scans add to it instead of replacing it, and 7 is a
  // stamp that no current time can equal.
  settings_.setInt("private.TotalScannedFiles", 100, true);
  settings_.setInt("private.LastFullScan", 7, true);

  reports_->reportScanStatistics(settings_, L"root", 5, 1, 0, 10, 20, 10, 1, 0, 0);
  // The first scan, passed as root with 5, must not touch the stamp. The second, passed as Server
  // with 2, must set it to the current time.
  EXPECT_EQ(settings_.getInt("private.LastFullScan", 0), 7);
  reports_->finalize();  // the totals count also when the report is lost
  const int64_t before = time(nullptr);
  reports_->reportScanStatistics(settings_, L"Server", 2, 1, 0, 10, 20, 5, 2, 3, 11);
  const int64_t after = time(nullptr);

  // 100 from the start, 10 from the first scan and 5 from the second give 115. The malware total
  // was never set, so it starts at 0 and becomes 1 + 2 = 3, although the second report had no open
  // database to go to.
  EXPECT_EQ(settings_.getInt("private.TotalScannedFiles", 0), 115);
  EXPECT_EQ(settings_.getInt("private.TotalMalwaresFound", 0), 3);
  EXPECT_GE(settings_.getInt("private.LastFullScan", 0), before);
  EXPECT_LE(settings_.getInt("private.LastFullScan", 0), after);
}

// Adding to a total means reading it and writing it back. If two threads did that at the same
// time, one addition would be lost and the sum would fall short of 4 * 10 * 3 = 120 files and 40
// malwares.
TEST_F(ReportDatabaseTest, ScansEndingOnManyThreadsAllCount) {
  constexpr int kThreads = 4;
  constexpr int kScansPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int n = 0; n < kScansPerThread; ++n) {
        reports_->reportScanStatistics(settings_, L"root", 5, 1, 0, 1, 2, 3, 1, 0, 0);
      }
    });
  }
  // The totals and the listing are only final when each thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(settings_.getInt("private.TotalScannedFiles", 0), 3 * kThreads * kScansPerThread);
  EXPECT_EQ(settings_.getInt("private.TotalMalwaresFound", 0), kThreads * kScansPerThread);
  EXPECT_EQ(static_cast<int>(all().size()), kThreads * kScansPerThread);
}

// ---- The machine identity is shared between reports ----

TEST_F(ReportDatabaseTest, BurstOfReportsCollectsTheMachineIdentityOnce) {
  // The fake machine counts how often its identity is collected; fifty reports in a row must share
  // a single collection.
  for (int n = 0; n < 50; ++n) reports_->reportUpdate(L"SYSTEM", 1);
  EXPECT_EQ(machine_.collections, 1);

  // Moves the fake clock, so the age of the cached identity changes without any waiting. Thirty
  // seconds are still below kMaxAge.
  machine_.now += std::chrono::seconds(30);
  reports_->reportUpdate(L"SYSTEM", 1);
  EXPECT_EQ(machine_.collections, 1) << "still fresh";

  // The clock now stands at kMaxAge plus the 30 seconds from before, so the identity is past its
  // age and the next report collects again.
  machine_.now += ReportIdentityCache::kMaxAge;
  reports_->reportUpdate(L"SYSTEM", 1);
  EXPECT_EQ(machine_.collections, 2) << "stale identities are collected again";

  // The clock has not moved since the last collection, so only the explicit request can account
  // for the third one.
  reports_->refreshMachineIdentity();
  reports_->reportUpdate(L"SYSTEM", 1);
  EXPECT_EQ(machine_.collections, 3) << "a refresh that was asked for";

  const auto listed = all();
  // 50 from the burst and one after each of the three later steps.
  ASSERT_EQ(listed.size(), 53u);
  std::set<std::array<uint8_t, 16>> guids;
  // Only the machine's identity is shared. The guid names the report and must be new each time,
  // even within the burst.
  for (const auto& record : listed) guids.insert(record.guid);
  EXPECT_EQ(guids.size(), listed.size());
}

// A new cache holds nothing, so the threads that arrive first all find it stale. One of them may
// collect; the others must get the result of that collection, hence a count of 1 and the same disk
// serial for all 16.
TEST(ReportIdentityCacheTest, ConcurrentStaleCallersShareOneCollection) {
  FakeMachine machine;
  ReportIdentityCache cache(machine.collector(), machine.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The threads hold references to the cache and the machine, so they are joined before either
    // goes out of scope.
    threads.emplace_back([&] { EXPECT_EQ(cache.current().hddSerial, kDisk); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(machine.collections, 1);
}

// ---- Reading back by id ----

TEST_F(ReportDatabaseTest, LastReportIdIsZeroOnAnEmptyTableAndTheNewestIdOtherwise) {
  // An open but empty table gives 0, while the closed database at the end of the test gives -1.
  EXPECT_EQ(reports_->lastReportId(), 0);
  for (int n = 0; n < 3; ++n) reports_->reportUpdate(L"SYSTEM", n);
  EXPECT_EQ(reports_->lastReportId(), 3);
  // The last id is that of the newest row still present, so it falls back to 2 after this delete
  // and to 0 when the table is empty. The numbering does not fall back with it, and the next
  // report gets 4.
  reports_->deleteReport(3);
  EXPECT_EQ(reports_->lastReportId(), 2);
  reports_->deleteAllReports();
  EXPECT_EQ(reports_->lastReportId(), 0);
  reports_->reportUpdate(L"SYSTEM", 9);
  EXPECT_EQ(reports_->lastReportId(), 4) << "ids are never reused";

  ReportDatabase closed(machine_.collector(), machine_.clock());
  EXPECT_EQ(closed.lastReportId(), -1);
}

TEST_F(ReportDatabaseTest, ReportsAfterAnIdComeOldestFirst) {
  // Each report carries its number in i1, which equals its id in this fresh table. The loop below
  // uses that to notice fields mixed up between rows.
  for (int n = 1; n <= 5; ++n) reports_->reportUpdate(L"SYSTEM", n);
  struct Case {
    int32_t after, limit;
    std::vector<int32_t> ids;
  };
  // The given id itself is excluded: after 2 starts at 3, and after 5 is empty. An id below all
  // rows, such as -7, lists everything, and a limit of 0 lists nothing.
  const Case cases[] = {
      {0, -1, {1, 2, 3, 4, 5}},  {2, -1, {3, 4, 5}},    {0, 2, {1, 2}}, {3, 10, {4, 5}}, {0, 0, {}}, {5, -1, {}},
      {-7, -1, {1, 2, 3, 4, 5}}, {1, -5, {2, 3, 4, 5}},  // a negative limit is no limit for SQLite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.after << " limit " << c.limit);
    std::vector<int32_t> ids;
    for (const auto& record : reports_->listReportsAfter(c.after, c.limit)) {
      ids.push_back(record.id);
      EXPECT_EQ(record.i[1], record.id) << "rows keep their own fields";
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(ReportDatabaseTest, OtherListingsAndCounts) {
  reports_->reportUpdate(L"SYSTEM", 1);                                             // 1, type 2
  // The date of 1000 seconds lies in 1970, so this row is older than any number of days used for
  // deleting below, apart from the extreme one.
  reports_->reportDeviceEvent(L"d", L"D", 5, 1, false, 1000);                       // 2, type 5
  reports_->reportServerConnected(0);                                               // 3, type 2
  reports_->reportDeviceEvent(L"d", L"D", 5, 1, true, time(nullptr) - 86400 * 10);  // 4
  auto ids = [](const std::vector<ReportRecord>& records) {
    std::vector<int32_t> result;
    for (const auto& record : records) result.push_back(record.id);
    return result;
  };
  // The order follows the ids, not the dates: report 4 is dated ten days back and still comes
  // before report 3, which was written now.
  EXPECT_EQ(ids(reports_->listAllReports()), (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_EQ(ids(reports_->listReportsOfType(2)), (std::vector<int32_t>{3, 1}));
  // Unlike listReportsAfter, this listing runs newest first, so a limit of 1 gives the newest
  // report, 4, and not the first one after the given id.
  EXPECT_EQ(ids(reports_->listReportsOfTypeAfter(5, 0, -1)), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(ids(reports_->listReportsOfTypeAfter(5, 0, 1)), (std::vector<int32_t>{4}));
  // The type comes first and the exclusive id second: of the type 2 reports 1 and 3, only 3 lies
  // after id 1.
  EXPECT_EQ(reports_->countReportsAfter(2, 1), 1);
  EXPECT_EQ(reports_->countReportsAfter(5, 0), 2);

  // Goes by the report's own date. Reports 2 and 4 are older than five days; 1 and 3 were dated
  // when they were written.
  reports_->deleteReportsOlderThan(5);
  EXPECT_EQ(ids(reports_->listAllReports()), (std::vector<int32_t>{3, 1}));
  // 2147483647 days are about 1.86 * 10^14 seconds, far more than 32 bits hold. In 64 bits the
  // cut-off is a large negative time and no row is older than that; an overflow could turn it into
  // one that deletes rows.
  reports_->deleteReportsOlderThan(INT32_MAX);  // reaches before 1970: deletes nothing
  EXPECT_EQ(ids(reports_->listAllReports()), (std::vector<int32_t>{3, 1}));
}

TEST_F(ReportDatabaseTest, PruningKeepsTheNewestOfEveryTypeAndOlderOnesAboveTheLimit) {
  struct Row {
    int32_t type;
    int64_t i15;
  };
  // ids 1..8, oldest first
  const Row rows[] = {{2, 0}, {2, 9}, {5, 0}, {2, 0}, {5, 0}, {2, 0}, {5, 0}, {2, 1}};
  for (const Row& row : rows) {
    ReportRecord record;
    record.type = row.type;
    record.i[15] = row.i15;
    // The record is handed in directly because the test needs a value in i15, which none of the
    // report kinds above fills.
    reports_->submit(record, false);
  }
  // The first number is how many of the newest rows to keep for each type, the second the value
  // that i15 must exceed for an older row to stay.
  reports_->pruneReports(2, 5);
  std::vector<int32_t> kept;
  for (const auto& record : reports_->listReportsAfter(0, -1)) kept.push_back(record.id);
  // type 2 newest first: 8, 6 kept; 4 (i15 0) and 1 go, 2 (i15 9 > 5) stays.
  // type 5 newest first: 7, 5 kept; 3 goes.
  EXPECT_EQ(kept, (std::vector<int32_t>{2, 5, 6, 7, 8}));
}

// ---- What the database keeps ----

// The settings' two limits, applied as reports are written: at most so many reports, the oldest
// going first, and none older than so many days; a limit switched off keeps them all.
TEST_F(ReportDatabaseTest, SettingsLimitsAreAppliedAsReportsAreWritten) {
  // All ages are counted back from one reading of the clock, so the 59 and 61 days keep their
  // distance to the limit of 60.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  struct Case {
    const char* name;
    int32_t countEnable, countValue, dateEnable, dateValue;
    // Runs the case with all reports in one batch instead of one by one; both ways must end with
    // the same rows.
    bool inOneBatch;
    std::vector<int32_t> expectedIds;  // of reports 1..100, then the dated ones 101..103
  };
  auto range = [](int32_t from, int32_t to) {
    std::vector<int32_t> ids;
    for (int32_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
  };
  auto withDated = [](std::vector<int32_t> ids, std::vector<int32_t> dated) {
    ids.insert(ids.end(), dated.begin(), dated.end());
    return ids;
  };
  // With both limits, report 101 is 61 days old and must not take up one of the 40 places. What
  // remains is 63 to 100, which is 38 reports, plus 102 and 103. With the count alone, 101 stays
  // and the 40 newest are 64 to 103.
  const Case cases[] = {
      {"both limits", 1, 40, 1, 60, false, withDated(range(63, 100), {102, 103})},
      {"both limits, in one batch", 1, 40, 1, 60, true, withDated(range(63, 100), {102, 103})},
      {"the count only", 1, 40, 0, 60, false, range(64, 103)},
      {"the date only", 0, 40, 1, 60, false, withDated(range(1, 100), {102, 103})},
      {"neither", 0, 40, 0, 60, false, range(1, 103)},
      {"a limit of 0 keeps all", 1, 0, 1, 0, false, range(1, 103)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new file, so its ids begin at 1 again. Emptying the table would not
    // do, as ids are never given twice.
    std::filesystem::remove(path());
    openReports();
    settings_.setInt("CC.Reporting.LimitCount.Enable", c.countEnable, true);
    settings_.setInt("CC.Reporting.LimitCount.Value", c.countValue, true);
    settings_.setInt("CC.Reporting.LimitDate.Enable", c.dateEnable, true);
    settings_.setInt("CC.Reporting.LimitDate.Value", c.dateValue, true);
    // The database gets a function, not the values, so it can read the settings at the time it
    // applies the limits.
    reports_->setRetention([this] { return ReportDatabase::retentionOf(settings_); });
    testing::internal::CaptureStderr();
    {
      // A batch on a null database holds nothing back, so the same block serves both ways. Its end
      // also matters: that is when the held reports are written, before the log and the rows are
      // read.
      ReportDatabase::Batch batch(c.inOneBatch ? reports_.get() : nullptr);
      for (int n = 1; n <= 100; ++n) reports_->reportUpdate(L"update", n);
      // Device decisions carry their own time: 61 days ago, 59 days ago, now.
      for (const int32_t age : {61, 59, 0}) reports_->reportDeviceEvent(L"d", L"D", 5, 1, true, now - age * 86400);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int32_t> ids;
    for (const auto& record : all()) ids.push_back(record.id);
    EXPECT_EQ(ids, c.expectedIds);
    // Every report written is either kept or counted as dropped: 103 - 40 = 63 with both limits
    // and 1 with the date only. The log line must appear exactly when this number is above 0.
    const uint64_t dropped = 103 - c.expectedIds.size();
    EXPECT_EQ(reports_->droppedReports(), dropped);
    EXPECT_EQ(log.find("| INFO  | Report database kept within its limits of ") != std::string::npos, dropped > 0)
        << log;
  }
  // The defaults, before any is written: 5000 reports of the last 60 days.
  SettingsDatabase fresh;
  fresh.open(dir_.file("fresh.dat"));
  const ReportRetention defaults = ReportDatabase::retentionOf(fresh);
  EXPECT_EQ(defaults.maxCount, 5000);
  EXPECT_EQ(defaults.maxDays, 60);
  EXPECT_EQ(defaults.maxBytes, ReportDatabase::kRetainedBytes);
}

// Reports can be long (paths, archives, their members): past its bytes the database drops its
// oldest reports too, and its file stops growing.
TEST_F(ReportDatabaseTest, LongReportsAreBoundedInBytesAndTheFileStopsGrowing) {
  constexpr int64_t kBound = int64_t(1) << 20;
  // Zero switches the count and age limits off, so only the limit in bytes can drop reports here.
  reports_->setRetention([] { return ReportRetention{0, 0, kBound}; });
  // Two such texts per report are 16000 bytes in UTF-8, where the letter p takes one byte.
  const std::wstring longText(8000, L'p');
  auto fileBytes = [this] {
    struct stat status {};
    // A failed stat gives -1 instead of a size.
    return ::stat(path().c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
  };
  // 300 reports come to about 4.8 million bytes, several times the bound of 1048576, so the file
  // has long reached its limit when its size is first taken.
  for (int n = 0; n < 300; ++n) reports_->reportTextEvent(longText, longText, std::to_wstring(n));
  const int64_t first = fileBytes();
  for (int n = 300; n < 600; ++n) reports_->reportTextEvent(longText, longText, std::to_wstring(n));
  const int64_t second = fileBytes();
  const std::vector<ReportRecord> kept = all();
  std::printf("600 reports of 16 KB: %zu kept, file %lld then %lld bytes (bound %lld)\n", kept.size(),
              static_cast<long long>(first), static_cast<long long>(second), static_cast<long long>(kBound));
  ASSERT_FALSE(kept.empty());
  // The listing runs oldest first, so its last element is the newest report, and dropping must
  // never reach that one.
  EXPECT_EQ(kept.back().w[3], L"599");
  // 16 KB of each stored (the database keeps its texts as UTF-8): at most 64 in the bound.
  EXPECT_LE(kept.size(), 64u);
  // A lower limit as well, so that dropping far more than the bound asks for also fails the test.
  EXPECT_GE(kept.size(), 40u);
  // The bound and the pages of one report more; the second 300 reports took the freed pages.
  EXPECT_LE(first, kBound + (int64_t(128) << 10));
  // Deleted rows leave free pages in the file. The second half has to reuse them, or the file
  // would grow although the number of rows stays the same.
  EXPECT_LE(second, first);
}

// ---- Reports written together ----

size_t countOf(const std::string& text, const std::string& part) {
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ReportDatabaseTest, BatchWritesItsThreadsReportsTogetherInOrderWithTheirIds) {
  reports_->reportUpdate(L"before", 0);
  {
    // From here on this thread's reports are held back. The hold belongs to the thread, not to the
    // database, which the two other threads below show.
    ReportDatabase::Batch outer(reports_.get());
    for (int n = 1; n <= 3; ++n) reports_->reportUpdate(L"held", n);
    {
      // A nested batch does not write when it ends; its report joins those held by the outer one.
      ReportDatabase::Batch inner(reports_.get());
      reports_->reportDeviceEvent(L"USB_Disk", L"USB Disk", 5, 1, true, 1500000000);
    }
    EXPECT_EQ(all().size(), 1u) << "held back until the outermost batch ends";
    std::thread([&] { reports_->reportServerConnected(7); }).join();
    std::thread([&] {
      // A batch on another thread is independent of the outer one here, so its report is written
      // when that thread's own batch ends.
      ReportDatabase::Batch ofItsOwn(reports_.get());
      reports_->reportServerDisconnected(8);
    }).join();
    EXPECT_EQ(all().size(), 3u) << "other threads' reports are written at once";
  }
  struct Expected {
    int32_t type, subType;
    std::wstring w1;
    int64_t i1, i4;
  };
  // The order is that of writing, not of reporting: the two reports from other threads get ids 2
  // and 3, and the held ones follow as 4 to 7 in the order they were made. The seconds given to
  // the server reports are in i4.
  const Expected expected[] = {
      {2, 3, L"before", 0, 0}, {2, 11, L"", 0, 7},    {2, 12, L"", 0, 8}, {2, 3, L"held", 1, 0},
      {2, 3, L"held", 2, 0},   {2, 3, L"held", 3, 0}, {5, 2, L"", 1, 0},
  };
  const std::vector<ReportRecord> rows = all();
  ASSERT_EQ(rows.size(), std::size(expected));
  std::set<std::array<uint8_t, 16>> guids;
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    // The ids run from 1 to 7 without a gap, which means a held report gets its id when it is
    // written, not when it is made.
    EXPECT_EQ(rows[k].id, static_cast<int32_t>(k + 1));
    EXPECT_EQ(rows[k].type, expected[k].type);
    EXPECT_EQ(rows[k].subType, expected[k].subType);
    EXPECT_EQ(rows[k].w[1], expected[k].w1);
    EXPECT_EQ(rows[k].i[1], expected[k].i1);
    EXPECT_EQ(rows[k].i[4], expected[k].i4);
    EXPECT_EQ(rows[k].hddSerial, kDisk);
    guids.insert(rows[k].guid);
  }
  EXPECT_EQ(rows.back().date, 1500000000) << "a held-back report keeps the date it was given";
  // Report 4 was made after report 1, and being held back must not give it an earlier date.
  EXPECT_GE(rows[3].date, rows[0].date);
  EXPECT_EQ(guids.size(), rows.size());
  // A separate connection sees only committed rows, so this count would be lower if the batch had
  // left its transaction open.
  RawConnection other(path(), "crypto");
  EXPECT_EQ(other.integer("SELECT count(*) FROM reports;"), 7) << "committed, not left open";
}

// A report that cannot be written in the middle of a batch is reported and lost alone: the
// reports before and after it are written with the ids one-by-one inserts give them, and the
// connection is left outside any transaction. Another connection reading the file while the
// batch commits is waited out, so nothing is lost to it.
TEST_F(ReportDatabaseTest, FailureInTheMiddleOfABatchLosesOnlyTheFailingReport) {
  // One way for a batch of five to run into trouble, the i1 values that must be in the table
  // afterwards, and the number of error lines logged.
  struct Case {
    const char* name;
    const char* trigger;  // refuses the third report of the batch
    bool lockedAtCommit;  // another connection reads the file while the batch commits
    std::vector<int64_t> written;
    size_t failureLines;
  };
  // The three failures differ in what SQLite undoes. ABORT takes back the one statement, FAIL only
  // stops it, and ROLLBACK ends the whole transaction and takes reports 1 and 2 with it. They are
  // still expected in the table, so the batch has to write them again, and a rollback must not
  // cost more than report 3.
  const Case cases[] = {
      {"statement aborted", "RAISE(ABORT, 'refused')", false, {1, 2, 4, 5}, 1},
      {"statement failed", "RAISE(FAIL, 'refused')", false, {1, 2, 4, 5}, 1},
      {"transaction rolled back by the database", "RAISE(ROLLBACK, 'refused')", false, {1, 2, 4, 5}, 1},
      {"file read by another connection at commit", nullptr, true, {1, 2, 3, 4, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_->deleteAllReports();
    // Deleting rows does not reset the numbering, so the next id is read from SQLite's own table
    // of last given ids. COALESCE supplies 0 when there is no entry for the table yet.
    const int64_t firstId =
        RawConnection(path(), "crypto")
            .integer("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'reports'), 0);") +
        1;
    RawConnection other(path(), "crypto");
    // All cases share one file, so the trigger of the previous case has to go first; the last case
    // runs without one.
    ASSERT_EQ(other.exec("DROP TRIGGER IF EXISTS refuse;"), SQLITE_OK);
    if (c.trigger != nullptr) {
      // The trigger fires before the insert and only for the report with i1 = 3, so that row never
      // reaches the table and the others pass.
      ASSERT_EQ(other.exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON reports "
                                       "WHEN NEW.i1 = 3 BEGIN SELECT ") +
                           c.trigger + "; END;"),
                SQLITE_OK);
    }
    testing::internal::CaptureStderr();
    std::thread reader;
    {
      ReportDatabase::Batch batch(reports_.get());
      for (int n = 1; n <= 5; ++n) reports_->reportUpdate(L"batch", n);
      if (c.lockedAtCommit) {
        // The SELECT inside the open transaction takes a shared lock and keeps it until COMMIT. A
        // writer cannot commit to the file during that time, so the end of the batch meets a
        // locked file.
        ASSERT_EQ(other.exec("BEGIN; SELECT count(*) FROM reports;"), SQLITE_OK);
        // Lets go of the lock after 300 ms while the main thread is already in the batch's end.
        // The thread object lives outside the block, so it can be joined once the batch is done.
        reader = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          EXPECT_EQ(other.exec("COMMIT;"), SQLITE_OK);
        });
      }
    }
    // Only the case with the lock starts this thread; joining one that was never started would
    // throw.
    if (reader.joinable()) reader.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    // A refused report is logged once, even if the batch has to repeat the reports around it, and
    // waiting for the lock logs nothing.
    EXPECT_EQ(countOf(errors, "res="), c.failureLines) << errors;

    std::vector<int64_t> written;
    std::vector<ReportRecord> rows = all();
    for (size_t k = 0; k < rows.size(); ++k) {
      written.push_back(rows[k].i[1]);
      // No id is used up by the refused report: the rows for 1, 2, 4 and 5 are numbered firstId to
      // firstId + 3.
      EXPECT_EQ(rows[k].id, firstId + static_cast<int64_t>(k)) << "ids as one by one";
    }
    EXPECT_EQ(written, c.written);

    // Made outside any batch and counted over the other connection. It would be invisible there if
    // the failed batch had left a transaction open.
    reports_->reportUpdate(L"after", 9);
    EXPECT_EQ(other.integer("SELECT count(*) FROM reports WHERE i1 = 9;"), 1) << "the next report is committed at once";
  }
}

}  // namespace
