/*
 * Drives a SQLite-backed store of cloud file records through its public calls and checks the
 * outcome from outside with the sqlite3 command line tool. The fixture gives a test its own
 * temporary directory and database path. Tests usually let the store create the schema, seed rows
 * through the shell, reopen the store, call it, and then compare query results, stored
 * configuration values or captured trace lines. Destination 1 works on SentToVL and the keys
 * ending in VL, destination 2 on SentToEDR and the keys ending in EDR. The store's clock is pinned
 * right after construction, so dates written by later calls can be compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/VLFileCloud.h"
#include "cloud/support/CloudStoreShell.h"
#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "foundation/TextEncoding.h"

namespace {

// The first layout of the file, as a store of that version left it.
constexpr const char* kVersion1Schema =
    "CREATE TABLE IF NOT EXISTS 'CloudFileData' ('id' integer primary key autoincrement, 'Type' "
    "tinyint not null, 'FileID' text not null, 'SHA256' text not null, 'QuarantinePath' text "
    "default '', 'Size' integer default 0,'Date' integer not null, 'SentToVL' tinyint not null, "
    "'SentToEDR' tinyint not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS 'CloudFileData_SHA256Size' ON `CloudFileData` (`FileID` ASC);"
    "CREATE INDEX IF NOT EXISTS 'CloudFileData_SHA256' ON `CloudFileData` (`SHA256` ASC);"
    "CREATE INDEX IF NOT EXISTS 'CloudFileData_SentToVL' ON `CloudFileData` (`SentToVL` ASC);"
    "CREATE INDEX IF NOT EXISTS 'CloudFileData_SentToEDR' ON `CloudFileData` (`SentToEDR` ASC);"
    "CREATE TABLE IF NOT EXISTS 'CloudFileConfig' ('Key' text primary key not null, 'Value' text);"
    "INSERT INTO `CloudFileConfig` (`Key`, `Value`) VALUES ('VLLastIndex','1');"
    "PRAGMA user_version=1;";

// The flags are fixed so that a fresh record waits for destination 1 and counts as already sent to
// destination 2. A date of 0 asks addFile to use the store's clock.
CloudFileRecord fileRecord(const std::wstring& path, const std::string& fileId, const std::string& sha256, int64_t size,
                           int64_t date = 0) {
  CloudFileRecord record;
  record.Type = 1;
  record.filePath = path;
  record.FileID = fileId;
  record.SHA256 = sha256;
  record.Size = size;
  record.Date = date;
  record.SentToVL = false;
  record.SentToEDR = true;
  return record;
}

class VLFileCloudTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so without the tool these tests
  // show up as skipped, not failed.
  void SetUp() override {
    if (!haveProgram("sqlite3")) GTEST_SKIP() << "the sqlite3 command is needed to check the file";
  }

  // The path is the same on each call, so a second open within a test meets the file the first one
  // left. setClock comes after the constructor, so whatever opening itself writes cannot use the
  // pinned time.
  std::unique_ptr<VLFileCloud> open() {
    auto store = std::make_unique<VLFileCloud>(fromUtf8(path_));
    store->setClock(fixedNow);
    return store;
  }

  // Capture has to start before the store is built, because the version and upgrade lines are
  // written while it opens. The store goes out through the reference, which leaves the return
  // value for the trace lines.
  std::vector<std::string> openTraced(std::unique_ptr<VLFileCloud>& store) {
    startTraceCapture(dir_.path());
    store = open();
    return traceLinesOf(stopTraceCapture(dir_.path()), "VLFileCloud: ");
  }

  std::string query(const std::string& sql) { return shellQuery(path_, sql); }
  // ASSERT_EQ leaves only this helper when the shell fails. The calling test records the fatal
  // failure but carries on with its next line.
  void seed(const std::string& sql) { ASSERT_EQ(runSqliteShell(path_, sql).status, 0) << sql; }

  TempDir dir_;
  // The initializer reads dir_, so dir_ must stay declared above this member.
  std::string path_ = dir_ / VLFileCloud::kFileName;
};

// ---- Opening and schema. ----

TEST_F(VLFileCloudTest, NewFileGoesThroughBothVersionsInOneOpen) {
  // Opening stamps lastVacuum before the pinned clock is set, so real time is taken on both sides
  // and the stored value only has to lie between the two.
  const int64_t before = std::time(nullptr);
  std::unique_ptr<VLFileCloud> store;
  EXPECT_EQ(openTraced(store),
            (std::vector<std::string>{"VLFileCloud: Current version is 0", "VLFileCloud: Upgrade to 1",
                                      "VLFileCloud: Upgrade to 2", "VLFileCloud: Final Version"}));
  EXPECT_TRUE(store->isOpen());
  // version() gives the number found at opening, not the one reached by upgrading: 0 here although
  // the file ends at 2.
  EXPECT_EQ(store->version(), 0);
  store.reset();
  const int64_t after = std::time(nullptr);

  EXPECT_EQ(query("PRAGMA user_version;"), "2");
  // WAL mode is recorded in the database file itself, which is why a separate shell process can
  // still see it after the store has closed.
  EXPECT_EQ(query("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
  // filePath comes last and unquoted because version 2 adds it to the table made by version 1. The
  // shell prints IF NOT EXISTS for tables with quoted names, so that part of the text is the
  // tool's and not a sign of how the table was created.
  EXPECT_EQ(query(".schema"),
            "CREATE TABLE IF NOT EXISTS 'CloudFileData' ('id' integer primary key autoincrement, "
            "'Type' tinyint not null, 'FileID' text not null, 'SHA256' text not null, "
            "'QuarantinePath' text default '', 'Size' integer default 0,'Date' integer not null, "
            "'SentToVL' tinyint not null, 'SentToEDR' tinyint not null, filePath text default '');\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            // Files without an identity are not held to a unique one.
            "CREATE UNIQUE INDEX 'CloudFileData_SHA256Size' ON `CloudFileData` (`FileID` ASC) WHERE `FileID` <> '';\n"
            "CREATE INDEX 'CloudFileData_SHA256' ON `CloudFileData` (`SHA256` ASC);\n"
            "CREATE INDEX 'CloudFileData_SentToVL' ON `CloudFileData` (`SentToVL` ASC);\n"
            "CREATE INDEX 'CloudFileData_SentToEDR' ON `CloudFileData` (`SentToEDR` ASC);\n"
            "CREATE TABLE IF NOT EXISTS 'CloudFileConfig' ('Key' text primary key not null, 'Value' text);");
  EXPECT_EQ(query("SELECT Value FROM CloudFileConfig WHERE Key='VLLastIndex';"), "1");
  const int64_t lastVacuum = std::stoll(query("SELECT Value FROM CloudFileConfig WHERE Key='lastVacuum';"));
  EXPECT_GE(lastVacuum, before);
  EXPECT_LE(lastVacuum, after);

  // A second open of an upgraded file must run no upgrade step and must leave the lastVacuum stamp
  // as it was.
  EXPECT_EQ(openTraced(store),
            (std::vector<std::string>{"VLFileCloud: Current version is 2", "VLFileCloud: Final Version"}));
  EXPECT_EQ(store->version(), 2);
  store.reset();
  EXPECT_EQ(query("SELECT Value FROM CloudFileConfig WHERE Key='lastVacuum';"), std::to_string(lastVacuum));
}

// One starting state of a version 1 file. The name is also compared in the test body to pick the
// expected row, so renaming a case means changing those comparisons too.
struct Version1Case {
  const char* name;
  const char* extra;  // run after the first layout is written
};

class VLFileCloudVersion1Test : public VLFileCloudTest, public ::testing::WithParamInterface<Version1Case> {};

TEST_P(VLFileCloudVersion1Test, GainsFilePathAndKeepsItsRows) {
  // The INSERT names no columns, so its value count must equal the table's: nine in the first
  // layout, ten once filePath exists. The NULL id lets SQLite number the row 1.
  seed(std::string(kVersion1Schema) + GetParam().extra +
       "INSERT INTO CloudFileData VALUES(NULL, 1, 'id-1', 'AA', '', 1, 100, 0, 1" +
       (std::string(GetParam().name) == "ColumnAlreadyThere" ? ", '/x'" : "") + ");");
  std::unique_ptr<VLFileCloud> store;
  // Only the last trace line is compared, since the lines before it may differ between the two
  // cases while both must finish.
  EXPECT_EQ(openTraced(store).back(), "VLFileCloud: Final Version");
  EXPECT_TRUE(store->isOpen());
  EXPECT_EQ(store->version(), 1);
  EXPECT_EQ(query("PRAGMA user_version;"), "2");
  EXPECT_EQ(query("SELECT id || ':' || FileID || ':' || filePath FROM CloudFileData;"),
            std::string(GetParam().name) == "ColumnAlreadyThere" ? "1:id-1:/x" : "1:id-1:");
  // The old index over every identity, the empty one included, is narrowed.
  EXPECT_TRUE(store->addFile(fileRecord(L"/a", "", "BB", 2)));
  // This second empty FileID is the one a unique index over all rows would reject. With the seeded
  // row and the record before it, three rows are expected.
  EXPECT_TRUE(store->addFile(fileRecord(L"/b", "", "CC", 3)));
  EXPECT_EQ(query("SELECT count(*) FROM CloudFileData;"), "3");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Files, VLFileCloudVersion1Test,
                         ::testing::Values(Version1Case{"FirstLayout", ""},
                                           // The upgrade's ALTER cannot compile then; the file still reaches version 2.
                                           Version1Case{
                                               "ColumnAlreadyThere",
                                               "ALTER TABLE CloudFileData ADD COLUMN filePath text default '';"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VLFileCloudTest, UnknownVersionIsRefusedAndEveryCallAnswersClosed) {
  // The schema script ends by setting user_version to 1, so the 3 must be written after it.
  seed(std::string(kVersion1Schema) + "PRAGMA user_version=3;");
  // The raw bytes are kept because even a switch to WAL mode would change the file header.
  // Comparing them at the end shows that neither the refused open nor the later calls wrote
  // anything to this file.
  const std::string before = readWholeFile(path_);
  std::unique_ptr<VLFileCloud> store;
  EXPECT_EQ(openTraced(store), (std::vector<std::string>{"VLFileCloud: Current version is 3",
                                                         "VLFileCloud: Unknown version, refusing to work with DB"}));
  EXPECT_FALSE(store->isOpen());
  EXPECT_EQ(store->version(), 3);

  std::vector<CloudFileRecord> out{fileRecord(L"/kept", "", "", 0)};
  EXPECT_FALSE(store->addFile(fileRecord(L"/a", "f", "AA", 1)));
  EXPECT_FALSE(store->readBatch(256, out, 1, UnhandledAfter));
  EXPECT_FALSE(store->findFiles(10, fileRecord(L"/a", "f", "AA", 1), out, 1, ByPath));
  EXPECT_EQ(out.size(), 1u);  // output untouched, although it already holds a record
  // An empty list succeeds on an open store, so the false here comes from the store being closed
  // and not from having nothing to mark.
  EXPECT_FALSE(store->markSent({}, 1));
  EXPECT_FALSE(store->setConfig("k", "v"));
  EXPECT_EQ(store->getConfig("k", "dflt"), "dflt");
  store->purge();
  store.reset();
  EXPECT_EQ(readWholeFile(path_), before);
}

// A statement that cannot be compiled (here: the configuration table is gone) ends only its
// own call, which answers as a closed store.
TEST_F(VLFileCloudTest, StatementThatCannotCompileIsContained) {
  // The file must already be at version 2 before the table is dropped. The next open then has no
  // upgrade to run and does not create the table again.
  open().reset();
  seed("DROP TABLE CloudFileConfig;");
  auto store = open();
  ASSERT_TRUE(store->isOpen());
  EXPECT_EQ(store->getConfig("lastVacuum", "dflt"), "dflt");
  EXPECT_FALSE(store->setConfig("lastVacuum", "1"));
  EXPECT_TRUE(store->addFile(fileRecord(L"/a", "f", "AA", 1)));
  // purge returns nothing, so the check is simply that it comes back although the lastVacuum value
  // it works with cannot be read.
  store->purge();
}

// ---- addFile. ----

TEST_F(VLFileCloudTest, AddFileInsertsUpdatesMovesAndDeletes) {
  auto store = open();
  const std::string now = std::to_string(fixedNow());
  // Operation 3 makes addFile delete. Rows are matched by hash and size alone, so path and
  // identity stay empty, and one call can remove several rows: CC with size 5 takes out both ids 2
  // and 3.
  auto removal = [](const std::string& sha256, int64_t size) {
    CloudFileRecord record = fileRecord(L"", "", sha256, size);
    record.operation = 3;
    return record;
  };
  auto withQuarantine = [](CloudFileRecord record, const std::wstring& quarantine) {
    record.QuarantinePath = quarantine;
    return record;
  };
  auto withType = [](CloudFileRecord record, int32_t type) {
    record.Type = type;
    return record;
  };
  // One call to addFile and the whole table expected after it. The steps share one store, so each
  // starts from the rows its predecessors left, and their order matters.
  struct Step {
    const char* what;
    CloudFileRecord record;
    bool result;
    std::string rows;  // id:path:FileID:SHA256:Size:Date:SentToVL:SentToEDR:Type:QuarantinePath
    bool markBothSent = false;
  };
  // A new row keeps the record's flags (0:1), while changed content or a moved identity resets
  // both to 0:0 even though the record says SentToEDR is true. Unchanged content leaves the row
  // alone, so date 5 and /q in the second step are ignored. The last row gets id 4 after 2 and 3
  // were deleted, because autoincrement does not hand out used ids again.
  const std::vector<Step> steps = {
      {"new path", fileRecord(L"/d/one", "F1", "AA", 10), true, "1:/d/one:F1:AA:10:" + now + ":0:1:1:", true},
      {"same path, same content: nothing changes", withQuarantine(fileRecord(L"/d/one", "F1", "AA", 10, 5), L"/q"),
       true, "1:/d/one:F1:AA:10:" + now + ":1:1:1:"},
      {"another size: waits for both again, the record's date", fileRecord(L"/d/one", "F1", "AA", 11, 777), true,
       "1:/d/one:F1:AA:11:777:0:0:1:", true},
      {"another hash, date 0: now", withQuarantine(fileRecord(L"/d/one", "F1", "BB", 11), L"/q/1"), true,
       "1:/d/one:F1:BB:11:" + now + ":0:0:1:/q/1", true},
      {"empty identity", fileRecord(L"/d/two", "", "CC", 5, 20), true,
       "1:/d/one:F1:BB:11:" + now + ":1:1:1:/q/1\n2:/d/two::CC:5:20:0:1:1:"},
      {"another empty identity", fileRecord(L"/d/three", "", "CC", 5, 30), true,
       "1:/d/one:F1:BB:11:" + now + ":1:1:1:/q/1\n2:/d/two::CC:5:20:0:1:1:\n3:/d/three::CC:5:30:0:1:1:"},
      {"identity reused by a new path: the row moves", withType(fileRecord(L"/d/four", "F1", "DD", 12), 2), true,
       "1:/d/four:F1:DD:12:" + now + ":0:0:2:\n2:/d/two::CC:5:20:0:1:1:\n3:/d/three::CC:5:30:0:1:1:"},
      {"removal by hash and size", removal("CC", 5), true, "1:/d/four:F1:DD:12:" + now + ":0:0:2:"},
      {"removal that matches nothing", removal("CC", 6), true, "1:/d/four:F1:DD:12:" + now + ":0:0:2:"},
      {"paths differ in case: another file", fileRecord(L"/D/FOUR", "F2", "DD", 12, 40), true,
       "1:/d/four:F1:DD:12:" + now + ":0:0:2:\n4:/D/FOUR:F2:DD:12:40:0:1:1:"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(store->addFile(step.record), step.result);
    EXPECT_EQ(query("SELECT id || ':' || filePath || ':' || FileID || ':' || SHA256 || ':' || Size || ':' || "
                    "Date || ':' || SentToVL || ':' || SentToEDR || ':' || Type || ':' || QuarantinePath "
                    "FROM CloudFileData ORDER BY id;"),
              step.rows);
    // Setting both flags to 1 behind the store's back lets the next step tell a row that was left
    // alone (1:1) from one that was reset (0:0).
    if (step.markBothSent) seed("UPDATE CloudFileData SET SentToVL=1, SentToEDR=1;");
  }
}

// ---- Batches and positions. ----

struct PositionCase {
  const char* name;
  const char* lastCount;  // null: the key is missing
  const char* lastIndex;
  const char* unhandled;  // SQL condition on x (the id) for rows still waiting for the cloud service
  // firstId and lastId are the ids at the front and back of the output, in the order read, not the
  // smallest and largest. After a wrap the back can be lower than the front, as with 5001 and 50.
  int64_t firstId;
  int64_t lastId;
  size_t records;
  // The saved index need not be the last id. The expected values fit the last pass's start plus
  // the rows it returned: 4000 + 256 = 4256, 0 + 150 = 150, and 0 + 100 = 100 where the last id is
  // 5100.
  const char* indexAfter;
};

class VLFileCloudPositionTest : public VLFileCloudTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(VLFileCloudPositionTest, BatchStartsWhereThePositionSaysAndHoldsEachIdOnce) {
  const PositionCase& c = GetParam();
  open().reset();
  std::string keys;
  // A null count leaves out both keys, as in a file that has never been read in batches. The check
  // also keeps a null pointer from being appended to a string.
  if (c.lastCount != nullptr)
    keys = std::string("INSERT INTO CloudFileConfig VALUES('lastCountVL','") + c.lastCount + "');" +
           "INSERT INTO CloudFileConfig VALUES('lastIndexVL','" + c.lastIndex + "');";
  // The recursive query numbers 5100 rows from 1. Identity, path and size are all derived from x,
  // so a value read from the wrong column or row shows up in the loop below.
  seed(keys +
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5100) "
       "INSERT INTO CloudFileData SELECT x, 1, 'f' || x, 'H', '', x, 0, CASE WHEN " +
       c.unhandled + " THEN 0 ELSE 1 END, 1, '/p/' || x FROM n;");
  auto store = open();
  std::vector<CloudFileRecord> out;
  ASSERT_TRUE(store->readBatch(256, out, 1, UnhandledAfter));
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(out.size(), c.records);
  EXPECT_EQ(out.front().id, c.firstId);
  EXPECT_EQ(out.back().id, c.lastId);
  std::set<int64_t> ids;
  for (const CloudFileRecord& record : out) {
    // insert reports false for an id already in the set. In the wrapping case ids 5001 to 5100
    // match in both passes, and each may appear only once.
    EXPECT_TRUE(ids.insert(record.id).second) << "id " << record.id << " twice";
    EXPECT_FALSE(record.SentToVL);
    EXPECT_EQ(record.FileID, "f" + std::to_string(record.id));
    EXPECT_EQ(record.filePath, L"/p/" + std::to_wstring(record.id));
    EXPECT_EQ(record.Size, record.id);
  }
  EXPECT_EQ(store->getConfig("lastIndexVL", "missing"), c.indexAfter);
  // The count covers all rows in the table, not just the waiting ones: 5100 even where only 100
  // rows are unhandled.
  EXPECT_EQ(store->getConfig("lastCountVL", "missing"), "5100");
  // The other destination's keys are its own.
  EXPECT_EQ(store->getConfig("lastIndexEDR", "missing"), "missing");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VLFileCloudPositionTest,
                         ::testing::Values(
                             // Far from the end: one pass from the saved index.
                             PositionCase{"CountAhead", "5100", "4000", "1", 4001, 4256, 256, "4256"},
                             // The index lies beyond the rows seen: the start is the count, and a short first pass
                             // is followed by one from the first row, which meets the first pass's rows again.
                             PositionCase{"IndexBeyondCount", "4900", "5000", "x <= 50 OR x > 5000", 5001, 50, 150,
                                          "150"},
                             // No keys yet: both passes read the same rows.
                             PositionCase{"KeysMissing", nullptr, nullptr, "x > 5000", 5001, 5100, 100, "100"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VLFileCloudTest, EmptyTableStoresItsCountAndKeepsTheIndex) {
  auto store = open();
  ASSERT_TRUE(store->setConfig("lastIndexEDR", "42"));
  std::vector<CloudFileRecord> out;
  // Finding no rows answers false, yet the count of 0 is still saved. The index is moved only by a
  // batch that returns something, so 42 survives.
  EXPECT_FALSE(store->readBatch(256, out, 2, UnhandledAfter));
  EXPECT_EQ(store->getConfig("lastCountEDR", ""), "0");
  EXPECT_EQ(store->getConfig("lastIndexEDR", ""), "42");
  // Kinds other than 9 and 10 read nothing.
  ASSERT_TRUE(store->addFile(fileRecord(L"/a", "f", "AA", 1)));
  EXPECT_FALSE(store->readBatch(256, out, 1, ByPath));
  EXPECT_TRUE(out.empty());
}

TEST_F(VLFileCloudTest, MarkSentWritesEachDestinationsFlagById) {
  auto store = open();
  ASSERT_TRUE(store->addFile(fileRecord(L"/a", "fa", "AA", 1)));
  ASSERT_TRUE(store->addFile(fileRecord(L"/b", "fb", "BB", 2)));
  EXPECT_TRUE(store->markSent({}, 1));
  CloudFileRecord unknown;
  unknown.id = 999;
  unknown.SentToVL = true;
  // An id that matches no row is not an error, so a row deleted between reading and marking does
  // not make the call fail.
  EXPECT_TRUE(store->markSent({unknown}, 1));

  std::vector<CloudFileRecord> batch;
  ASSERT_TRUE(store->readBatch(256, batch, 1, UnhandledAfter));
  ASSERT_EQ(batch.size(), 2u);
  batch[0].SentToVL = true;
  batch[1].SentToVL = false;
  batch[1].SentToEDR = false;  // another destination's flag is not written
  EXPECT_TRUE(store->markSent(batch, 1));
  // The flag is written with the value the record carries, so false takes back an earlier mark:
  // row 1 goes from EDR 1 to 0, while its VL flag, set just before, stays 1.
  batch[0].SentToEDR = false;
  EXPECT_TRUE(store->markSent({batch[0]}, 2));
  EXPECT_EQ(query("SELECT id || ':' || SentToVL || ':' || SentToEDR FROM CloudFileData ORDER BY id;"), "1:1:0\n2:0:1");
  std::vector<CloudFileRecord> handled;
  EXPECT_TRUE(store->readBatch(256, handled, 1, HandledAfter));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].id, 1);
}

// ---- findFiles. ----

TEST_F(VLFileCloudTest, FindFilesFillsEveryMemberFromItsOwnColumn) {
  auto store = open();
  CloudFileRecord quarantined = fileRecord(L"/srv/a.bin", "ino-1", "AA", 10, 50);
  quarantined.QuarantinePath = L"/q/a";
  ASSERT_TRUE(store->addFile(quarantined));                                   // id 1: VL 0, EDR 1
  ASSERT_TRUE(store->addFile(fileRecord(L"/srv/b.bin", "ino-2", "AA", 10)));  // id 2: VL 0, EDR 1
  ASSERT_TRUE(store->addFile(fileRecord(L"/srv/c.bin", "ino-3", "AA", 11)));  // id 3
  // From here row 1 waits for both destinations, row 2 is sent to both and row 3 waits for VL
  // only. Row 3 has the same hash but size 11, so it must never appear in a search for size 10.
  seed("UPDATE CloudFileData SET SentToVL=1 WHERE id=2; UPDATE CloudFileData SET SentToEDR=0 WHERE id=1;");

  struct Case {
    int kind;
    int destination;
    CloudFileRecord key;
    std::vector<int64_t> ids;
  };
  // Each key fills only the members its kinds search by, which shows that the empty ones are not
  // used as conditions.
  const CloudFileRecord byHash = fileRecord(L"", "", "AA", 10);
  const CloudFileRecord byId = fileRecord(L"", "ino-1", "", 0);
  const CloudFileRecord byPath = fileRecord(L"/srv/b.bin", "", "", 0);
  // The kinds without a handled or unhandled suffix ignore the flags, so BySha256Size finds both
  // ids 1 and 2. The two batch kinds and the undefined 11 find nothing here, even with a key that
  // matches rows.
  const Case cases[] = {
      {BySha256SizeUnhandled, 1, byHash, {1}},
      {BySha256SizeHandled, 1, byHash, {2}},
      {BySha256SizeUnhandled, 2, byHash, {1}},
      {BySha256SizeHandled, 2, byHash, {2}},
      {BySha256Size, 1, byHash, {1, 2}},
      {ByFileIdUnhandled, 1, byId, {1}},
      {ByFileIdHandled, 1, byId, {}},
      {ByFileIdUnhandled, 2, byId, {1}},
      {ByFileId, 2, byId, {1}},
      {ByPathUnhandled, 1, byPath, {}},
      {ByPathHandled, 1, byPath, {2}},
      {ByPathHandled, 2, byPath, {2}},
      {ByPath, 1, byPath, {2}},
      {UnhandledAfter, 1, byHash, {}},
      {HandledAfter, 1, byHash, {}},
      {11, 1, byHash, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " destination " << c.destination);
    std::vector<CloudFileRecord> out;
    // The return value must agree with the output: true exactly when at least one record was
    // found.
    EXPECT_EQ(store->findFiles(10, c.key, out, c.destination, c.kind), !c.ids.empty());
    std::vector<int64_t> ids;
    for (const CloudFileRecord& record : out) ids.push_back(record.id);
    EXPECT_EQ(ids, c.ids);
  }

  std::vector<CloudFileRecord> out;
  ASSERT_TRUE(store->findFiles(10, fileRecord(L"/srv/a.bin", "", "", 0), out, 1, ByPath));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FileID, "ino-1");
  EXPECT_EQ(out[0].filePath, L"/srv/a.bin");
  EXPECT_EQ(out[0].SHA256, "AA");
  EXPECT_EQ(out[0].QuarantinePath, L"/q/a");
  EXPECT_EQ(out[0].Size, 10);
  EXPECT_EQ(out[0].Date, 50);
  EXPECT_EQ(out[0].Type, 1);
  // The table has no column for operation, so this 1 is not read from the file.
  EXPECT_EQ(out[0].operation, 1);
}

TEST_F(VLFileCloudTest, ConfigValuesAreReplaced) {
  auto store = open();
  EXPECT_EQ(store->getConfig("filePurgeData", ""), "");
  EXPECT_TRUE(store->setConfig("filePurgeData", R"({"lastPurge":1})"));
  // Key is the table's primary key, so a plain second insert would fail. The call has to replace
  // the value and still answer true.
  EXPECT_TRUE(store->setConfig("filePurgeData", R"({"lastPurge":2})"));
  EXPECT_EQ(store->getConfig("filePurgeData", ""), R"({"lastPurge":2})");
}

// ---- Purge. ----

struct PurgeCase {
  const char* name;
  int rows;
  // Seconds between the stored lastVacuum and the pinned clock. Four days are 4 * 86400 = 345600,
  // and the cases on either side show that the age must exceed that, not just reach it.
  int64_t vacuumAge;
  bool deletes;
  // A purge that deletes rows also vacuums, however recent the last one was: the third case is
  // only 10 seconds old.
  bool vacuums;
};

class VLFileCloudPurgeTest : public VLFileCloudTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(VLFileCloudPurgeTest, DeletesPastTheRowLimitAndVacuumsOnItsRhythm) {
  const PurgeCase& c = GetParam();
  // Opening once creates the lastVacuum row, which the UPDATE below needs, as it would change
  // nothing on a missing key.
  open().reset();
  const std::string lastVacuum = std::to_string(fixedNow() - c.vacuumAge);
  // Every tenth row is of another kind and every seventh still waits for the EDR server: both stay.
  seed("UPDATE CloudFileConfig SET Value='" + lastVacuum +
       "' WHERE Key='lastVacuum';"
       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
       std::to_string(c.rows) +
       ") "
       "INSERT INTO CloudFileData SELECT x, CASE WHEN x % 10 = 0 THEN 3 ELSE 1 + x % 2 END, 'f' || x, 'H', '', "
       "x, 0, 1, CASE WHEN x % 7 = 0 THEN 0 ELSE 1 END, '/p/' || x FROM n;");
  // Counted before the purge with the opposite of the delete condition. Past the limit all fully
  // sent rows of types 1 and 2 go, not only the surplus. Of 51001 rows, 5100 are multiples of 10,
  // 7285 of 7 and 728 of both, so 5100 + 7285 - 728 = 11657 stay.
  const std::string kept =
      query("SELECT count(*) FROM CloudFileData WHERE NOT (SentToVL > 0 AND SentToEDR > 0 AND Type IN (1, 2));");
  auto store = open();
  store->purge();
  EXPECT_EQ(query("SELECT count(*) FROM CloudFileData;"), c.deletes ? kept : std::to_string(c.rows));
  EXPECT_EQ(store->getConfig("lastVacuum", ""), c.vacuums ? std::to_string(fixedNow()) : lastVacuum);
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Limits, VLFileCloudPurgeTest,
                         ::testing::Values(PurgeCase{"AtRowLimitVacuumedExactlyFourDaysAgo", 51000, 345600, false,
                                                     false},
                                           PurgeCase{"AtRowLimitVacuumedASecondLonger", 51000, 345601, false, true},
                                           PurgeCase{"PastRowLimitVacuumedRecently", 51001, 10, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Threads. ----

// The two file-sync cycles read and mark while the file-record thread adds.
TEST_F(VLFileCloudTest, TwoDestinationsReadWhileAThirdThreadAdds) {
  auto store = open();
  constexpr int kRecords = 300;
  std::atomic<bool> adding{true};
  // The worker threads only count problems here, and the main thread checks the total once they
  // have all been joined.
  std::atomic<int> failures{0};
  std::thread adder([&] {
    for (int n = 0; n < kRecords; ++n) {
      CloudFileRecord record = fileRecord(L"/f/" + std::to_wstring(n), "id" + std::to_string(n), "H", n);
      // Odd records wait for both destinations and even ones for VL only, so the two readers work
      // on overlapping but different sets of rows.
      record.SentToEDR = n % 2 == 0;
      if (!store->addFile(record)) ++failures;
    }
    adding = false;
  });
  auto cycle = [&](int destination) {
    int emptyAfterAdding = 0;
    while (emptyAfterAdding < 3) {
      // The flag must be read before the batch. Read afterwards, it could turn false just after an
      // empty read while the last record was being added, and that read would wrongly count as one
      // made after adding had ended.
      const bool done = !adding;
      std::vector<CloudFileRecord> batch;
      if (!store->readBatch(256, batch, destination, UnhandledAfter)) {
        if (done) ++emptyAfterAdding;
        std::this_thread::yield();
        continue;
      }
      std::set<int64_t> ids;
      for (CloudFileRecord& record : batch) {
        if (!ids.insert(record.id).second) ++failures;
        (destination == 2 ? record.SentToEDR : record.SentToVL) = true;
      }
      // Marking is what lets the loop end, since rows left unhandled would be returned again. Only
      // this destination's flag is written, so the stale copy of the other flag in the batch does
      // not undo the other thread's work.
      if (!store->markSent(batch, destination)) ++failures;
    }
  };
  std::thread vl(cycle, 1);
  std::thread edr(cycle, 2);
  // All three threads use locals of this test by reference, so they must be joined before it ends.
  // The readers stop only after the adder has cleared its flag.
  adder.join();
  vl.join();
  edr.join();
  EXPECT_EQ(failures.load(), 0);
  // The store is closed first, so the shell checks the file as the store finally left it.
  store.reset();
  EXPECT_EQ(query("SELECT count(*) FROM CloudFileData;"), std::to_string(kRecords));
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
}

}  // namespace
