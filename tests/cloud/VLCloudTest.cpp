/*
 * Drives a VLCloud store on a temporary file and checks it both through its own calls and by
 * reading or editing the file with the sqlite3 command. Event rows go in under a type and key,
 * come out in batches for two destinations, the cloud (VL) and the EDR server (QMC), and are then
 * committed and marked as sent. Each destination has its own position and flag, and purge uses the
 * flags and the row's age to decide what may go. Tests close the store before the shell changes
 * the file, and open it again to see the effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/VLCloud.h"
#include "cloud/support/CloudStoreShell.h"
#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

// The store is not a member here: tests hold it themselves, so they can close it and open it again
// on the same path. GoogleTest builds a new fixture for each test, so rows do not carry over.
class VLCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but it returns from this function alone; a
    // derived SetUp has to check IsSkipped itself.
    if (!haveProgram("sqlite3")) GTEST_SKIP() << "the sqlite3 command is needed to check the file";
  }

  std::unique_ptr<VLCloud> open() {
    auto store = std::make_unique<VLCloud>(fromUtf8(path_));
    // The fixed clock makes stored dates and ages predictable: rows added through this store get
    // the date 1800000000.
    store->setClock(fixedNow);
    return store;
  }

  // Opens the store while the trace is captured; returns the store's own trace lines.
  std::vector<std::string> openTraced(std::unique_ptr<VLCloud>& store) {
    // The capture has to start before the store is made, because the version and upgrade lines are
    // traced during construction.
    startTraceCapture(dir_.path());
    store = open();
    return traceLinesOf(stopTraceCapture(dir_.path()), "VLCloud: ");
  }

  std::string query(const std::string& sql) { return shellQuery(path_, sql); }

  TempDir dir_;
  // Must stay below dir_: members are initialized in the order of declaration, and this one uses
  // the directory.
  std::string path_ = dir_ / VLCloud::kFileName;
};

// ---- Opening and schema. ----

TEST_F(VLCloudTest, NewFileGetsTheSchemaInWalModeAndTracesEachStep) {
  std::unique_ptr<VLCloud> store;
  // A new SQLite file reports user_version 0, so the one upgrade step runs and brings it to 1.
  EXPECT_EQ(openTraced(store), (std::vector<std::string>{"VLCloud: Current version is 0", "VLCloud: Upgrade to 1",
                                                         "VLCloud: Final Version"}));
  EXPECT_TRUE(store->isOpen());
  EXPECT_EQ(store->version(), 1);
  store.reset();

  EXPECT_EQ(query("PRAGMA user_version;"), "1");
  EXPECT_EQ(query("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
  // The whole schema text is compared, so a change in quoting, column order or index order fails
  // here too. SQLite adds sqlite_sequence itself for the autoincrement columns.
  EXPECT_EQ(query(".schema"),
            "CREATE TABLE IF NOT EXISTS 'CloudData' ('id' integer primary key autoincrement, "
            "'Type' text not null, 'KeyData' text not null, 'CloudData' text null, 'Date' integer "
            "not null, 'SentToVL' tinyint not null, 'SentToQMC' tinyint not null);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE UNIQUE INDEX 'CloudData_TypeKeyData' ON 'CloudData' ('Type' ASC, 'KeyData' ASC);\n"
            "CREATE INDEX 'CloudData_SentToVL' ON 'CloudData' ('SentToVL' ASC);\n"
            "CREATE INDEX 'CloudData_SentToQMC' ON 'CloudData' ('SentToQMC' ASC);\n"
            "CREATE TABLE IF NOT EXISTS 'CloudConfig' ('Key' text primary key not null, 'Value' text);\n"
            "CREATE TABLE IF NOT EXISTS 'FileUploadData' ('id' integer primary key autoincrement, "
            "'Sha256' blob not null, 'Path' text not null collate nocase, 'QuarantinePath' text, "
            "'Size' integer,'FileLost' tinyint not null, 'Date' integer not null, 'SentToQMC' "
            "tinyint not null, 'SentToVL' tinyint not null);\n"
            "CREATE UNIQUE INDEX 'FileUploadData_Sha256Path' ON 'FileUploadData' ('Sha256' ASC, 'Path' ASC);\n"
            "CREATE INDEX 'FileUploadData_SentToVL' ON 'FileUploadData' ('SentToVL' ASC);\n"
            "CREATE INDEX 'FileUploadData_SentToQMC' ON 'FileUploadData' ('SentToQMC' ASC);\n"
            "CREATE INDEX 'CloudData_Type' ON 'CloudData' ('Type' ASC);");
  // Both positions start before the first id, so row 1 is sent like any other.
  EXPECT_EQ(query("SELECT Key || '=' || Value FROM CloudConfig ORDER BY Key;"), "QMCLastIndex=0\nVLLastIndex=0");

  // The file already carries version 1, so opening it again runs no upgrade step.
  EXPECT_EQ(openTraced(store), (std::vector<std::string>{"VLCloud: Current version is 1", "VLCloud: Final Version"}));
  EXPECT_EQ(store->version(), 1);
}

// Files the store must not work with: it stays closed, answers every call as if no row came,
// and leaves the file byte for byte as it was.
struct RefusedFile {
  const char* name;
  const char* sql;    // builds the file with the sqlite3 command; null for raw bytes
  const char* bytes;  // the raw file otherwise
  // Compared with the last trace line alone; what is traced before it may differ from file to
  // file.
  const char* lastTrace;
};

// Adding WithParamInterface to the plain fixture gives GetParam while the path, the clock and the
// skip check stay shared.
class VLCloudRefusedTest : public VLCloudTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(VLCloudRefusedTest, StaysClosedAndLeavesTheFileAlone) {
  const RefusedFile& file = GetParam();
  if (file.sql != nullptr) {
    ASSERT_EQ(runSqliteShell(path_, file.sql).status, 0);
  } else {
    dir_.write(VLCloud::kFileName, file.bytes);
  }
  // Read before the store first touches the file and compared after the store is destroyed, so a
  // write made while closing would show as well.
  const std::string before = readWholeFile(path_);

  std::unique_ptr<VLCloud> store;
  const std::vector<std::string> trace = openTraced(store);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), file.lastTrace);
  EXPECT_FALSE(store->isOpen());
  // A refused file gives -1, which keeps it apart from the 0 of a new file.
  EXPECT_EQ(store->version(), -1);

  std::vector<json> items;
  std::vector<VLCloud::KeyPair> keys;
  int64_t first = 7;
  int64_t last = 7;
  EXPECT_FALSE(store->addCloudData("Event", {{"GUID", "a"}}, {{"x", 1}}, 0, 0));
  EXPECT_FALSE(store->containsKey("Event", "{}"));
  EXPECT_EQ(store->getCloudDataText("Event", "{}"), "");
  EXPECT_EQ(store->getCloudData("Event", json::object()), json::object());
  EXPECT_EQ(store->getConfig("clientid", "fallback"), "fallback");
  // Calls without a result are covered by the byte comparison at the end.
  store->setConfig("clientid", "x");
  store->readBatchForVL(100, items, keys, first, last);
  store->readBatchForQMC(100, items, keys, first, last);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(keys.empty());
  // Equal positions stand for an empty batch, the same answer an open store gives when nothing is
  // left to send.
  EXPECT_EQ(first, last);
  // The range 0 to 10 would be valid on an open store, so the refusal comes from the store being
  // closed.
  EXPECT_FALSE(store->commitVLIndex(0, 10));
  EXPECT_FALSE(store->markSentToQMC("Event", "{}"));
  EXPECT_FALSE(store->executeOnce("CREATE TABLE t(a);"));
  store->addFileUpload(VLCloud::Sha256Bytes{}, L"/a", L"/q", 1);
  EXPECT_TRUE(store->pendingFileUploads(10).empty());
  EXPECT_TRUE(store->fileUploadPaths(std::string(64, 'A')).empty());
  store->markUploadsSentToQMC({std::string(64, 'A')});
  store->removeFileUpload(VLCloud::Sha256Bytes{}, L"/a", L"/q");
  store->purge(true, 1);
  store.reset();

  EXPECT_EQ(readWholeFile(path_), before);
}

// The first file is a sound database whose user_version 2 is above the 1 this store writes. The
// names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, VLCloudRefusedTest,
    ::testing::Values(RefusedFile{"NewerVersion", "CREATE TABLE t(a); INSERT INTO t VALUES(1); PRAGMA user_version=2;",
                                  nullptr, "VLCloud: Unknown version, refusing to work with DB"},
                      // Not a database at all: the version cannot even be compiled, and that is contained.
                      RefusedFile{"NotADatabase", nullptr,
                                  "this is no database file, but it is long enough to "
                                  "be taken for one by a careless reader of headers................",
                                  "VLCloud: Unknown version, refusing to work with DB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VLCloudTest, UnopenableFileLeavesTheStoreClosed) {
  // SQLite creates a missing file but not missing directories, so the open itself fails and no
  // version line is traced.
  path_ = dir_ / "missing/dir/vexo_007_03.dat";
  std::unique_ptr<VLCloud> store;
  const std::vector<std::string> trace = openTraced(store);
  EXPECT_EQ(trace, std::vector<std::string>{"VLCloud: Cannot open database: " + path_});
  EXPECT_FALSE(store->isOpen());
  EXPECT_FALSE(store->addCloudData("Event", {{"GUID", "a"}}, json::object(), 0, 0));
}

// A statement that cannot be compiled ends only its own call, which answers as a closed store.
TEST_F(VLCloudTest, StatementThatCannotCompileIsContained) {
  auto store = open();
  ASSERT_TRUE(store->addCloudData("Event", {{"k", 1}}, {{"d", 1}}, 0, 0));
  store.reset();
  // Dropping the tables leaves user_version at 1, so the next open sees a current file and does
  // not create them again.
  ASSERT_EQ(runSqliteShell(path_, "DROP TABLE FileUploadData; DROP TABLE CloudConfig;").status, 0);

  store = open();
  ASSERT_TRUE(store->isOpen());
  startTraceCapture(dir_.path());
  EXPECT_EQ(store->getConfig("VLLastIndex", "dflt"), "dflt");
  EXPECT_TRUE(store->pendingFileUploads(10).empty());
  store->purge(false, 180);  // its counter lives in the missing table
  const std::string trace = stopTraceCapture(dir_.path());
  EXPECT_NE(trace.find("VLCloud: getConfig failed, answering as a closed store"), std::string::npos) << trace;
  // The statements that still compile keep working.
  EXPECT_TRUE(store->containsKeyObject("Event", {{"k", 1}}));
  // False here means a duplicate, not a failure: the line above has just found the key.
  EXPECT_FALSE(store->addCloudData("Event", {{"k", 1}}, {{"d", 2}}, 0, 0));
}

// ---- Event rows. ----

TEST_F(VLCloudTest, TypeAndKeyObjectAreTheRowIdentityWhateverTheMemberOrder) {
  auto store = open();
  const json key = json::parse(R"({"b":"x","a":1,"c":{"z":1,"y":2}})");
  // Parsing sorts the members at every level, so both keys give the same text,
  // {"a":1,"b":"x","c":{"y":2,"z":1}}, and that text is what the unique index compares.
  const json sameKeyOtherOrder = json::parse(R"({"c":{"y":2,"z":1},"a":1,"b":"x"})");
  // The last two arguments are the EDR server's flag and then the cloud's, the reverse of the
  // column order: 0, 1 is stored as SentToVL 1 and SentToQMC 0.
  EXPECT_TRUE(store->addCloudData("Event", key, {{"first", true}}, 0, 1));
  // A refused add changes nothing: the first data and the first flags stay, as the query at the
  // end shows.
  EXPECT_FALSE(store->addCloudData("Event", sameKeyOtherOrder, {{"second", true}}, 1, 0));
  EXPECT_TRUE(store->containsKeyObject("Event", sameKeyOtherOrder));
  EXPECT_EQ(store->getCloudData("Event", sameKeyOtherOrder), json({{"first", true}}));
  // The same key under another type is another row.
  EXPECT_TRUE(store->addCloudData("Repository", sameKeyOtherOrder, {{"third", true}}, 0, 0));
  store.reset();

  EXPECT_EQ(query("SELECT Type, KeyData, CloudData, Date, SentToVL, SentToQMC FROM CloudData ORDER BY id;"),
            "Event|{\"a\":1,\"b\":\"x\",\"c\":{\"y\":2,\"z\":1}}|{\"first\":true}|1800000000|1|0\n"
            "Repository|{\"a\":1,\"b\":\"x\",\"c\":{\"y\":2,\"z\":1}}|{\"third\":true}|1800000000|0|0");
}

TEST_F(VLCloudTest, ConfigValuesAreReplacedAndMissingOrNullOnesGiveTheDefault) {
  auto store = open();
  EXPECT_EQ(store->getConfig("clientid", "none"), "none");
  store->setConfig("clientid", "one");
  store->setConfig("clientid", "two");
  EXPECT_EQ(store->getConfig("clientid", "none"), "two");
  store.reset();
  // The column allows NULL, and reading it gives the default just as a missing key does.
  ASSERT_EQ(runSqliteShell(path_, "INSERT INTO CloudConfig VALUES('nullValue', NULL);").status, 0);
  store = open();
  EXPECT_EQ(store->getConfig("nullValue", "dflt"), "dflt");
}

// Reads every batch for one destination the way the sending loop does: read, commit, mark.
struct Drained {
  std::vector<size_t> batchSizes;
  std::vector<int64_t> firstIds;
};

// Each turn commits the position before it marks the rows, and the loop ends at the first read
// without rows. That last read must give equal positions, which the commit refuses. The store is
// left with no row waiting for the cloud past its position.
Drained drainVL(VLCloud& store) {
  Drained drained;
  for (;;) {
    std::vector<json> items;
    std::vector<VLCloud::KeyPair> keys;
    int64_t first = -1;
    int64_t last = -1;
    store.readBatchForVL(100, items, keys, first, last);
    EXPECT_EQ(items.size(), keys.size());
    if (items.empty()) {
      EXPECT_EQ(first, last);
      EXPECT_FALSE(store.commitVLIndex(first, last));
      break;
    }
    drained.batchSizes.push_back(items.size());
    // Falls back to -1 for rows whose data has no "n", such as those of the thread test.
    drained.firstIds.push_back(items.front().value("n", -1));
    EXPECT_TRUE(store.commitVLIndex(first, last));
    for (const auto& [type, keyText] : keys) EXPECT_TRUE(store.markSentToVL(type, keyText));
  }
  return drained;
}

TEST_F(VLCloudTest, UnsentRowsComeInBatchesFromTheFirstRow) {
  auto store = open();
  for (int n = 1; n <= 250; ++n)
    ASSERT_TRUE(store->addCloudData("Event", {{"GUID", std::to_string(n)}}, {{"n", n}}, 0, 0));

  const Drained drained = drainVL(*store);
  // With 250 rows and a limit of 100, the reads carry ids 1 to 100, 101 to 200 and 201 to 250.
  EXPECT_EQ(drained.batchSizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(drained.firstIds, (std::vector<int64_t>{1, 101, 201}));
  EXPECT_EQ(store->getConfig("VLLastIndex", ""), "250");

  // The EDR server's position and flags are its own: all 250 still wait for it.
  std::vector<json> items;
  std::vector<VLCloud::KeyPair> keys;
  int64_t first = -1;
  int64_t last = -1;
  store->readBatchForQMC(300, items, keys, first, last);
  // The first position is the one committed so far, not the id of the first row: the batch holds
  // the ids above 0, up to and including 250.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 250);
  ASSERT_EQ(items.size(), 250u);
  EXPECT_EQ(keys.front(), (VLCloud::KeyPair{"Event", R"({"GUID":"1"})"}));
  store.reset();
  EXPECT_EQ(query("SELECT count(*) FROM CloudData WHERE SentToVL=1 AND SentToQMC=0;"), "250");
}

TEST_F(VLCloudTest, MarksSelectWhatTheNextBatchCarries) {
  auto store = open();
  // Row 2 is created as not to be sent to the EDR server, row 4 as already sent to the cloud.
  const int qmcFlags[] = {0, 1, 0, 0, 0};
  const int vlFlags[] = {0, 0, 0, 1, 0};
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(store->addCloudData("Event", {{"n", n}}, {{"n", n}}, qmcFlags[n - 1], vlFlags[n - 1]));
  EXPECT_TRUE(store->markSentToQMC("Event", R"({"n":3})"));
  EXPECT_TRUE(store->markSentToQMC("Event", R"({"n":99})"));  // no such row: completes all the same
  // The key exists under "Event" but not under "Other", so row 1 must still be in the cloud's
  // batch below.
  EXPECT_TRUE(store->markSentToVL("Other", R"({"n":1})"));

  // Joins the numbers found in the key texts. They have one digit each, so "145" means rows 1, 4
  // and 5.
  auto idsOf = [](const std::vector<VLCloud::KeyPair>& keys) {
    std::string ids;
    for (const auto& key : keys) ids += json::parse(key.second)["n"].dump();
    return ids;
  };
  std::vector<json> items;
  std::vector<VLCloud::KeyPair> qmcKeys;
  std::vector<VLCloud::KeyPair> vlKeys;
  int64_t first = 0;
  int64_t last = 0;
  store->readBatchForQMC(10, items, qmcKeys, first, last);
  store->readBatchForVL(10, items, vlKeys, first, last);
  // Row 2 was created with this flag set and row 3 was marked above, which leaves 1, 4 and 5; for
  // the cloud only row 4 is left out.
  EXPECT_EQ(idsOf(qmcKeys), "145");
  EXPECT_EQ(idsOf(vlKeys), "1235");

  // A commit only moves the start of the next batch; the rows before it stay unsent.
  EXPECT_TRUE(store->commitQMCIndex(0, 4));
  qmcKeys.clear();
  store->readBatchForQMC(10, items, qmcKeys, first, last);
  // After the commit up to 4 the read starts past that id, so rows 1 and 4 are passed over
  // although their flags are still 0.
  EXPECT_EQ(first, 4);
  EXPECT_EQ(idsOf(qmcKeys), "5");
  // A range whose end is not above its start is refused and leaves the position at 4.
  EXPECT_FALSE(store->commitQMCIndex(5, 5));
  EXPECT_FALSE(store->commitQMCIndex(5, 3));
  EXPECT_EQ(store->getConfig("QMCLastIndex", ""), "4");

  std::vector<json> keepAlive;
  VLCloud::appendEmptyItem(keepAlive);
  EXPECT_EQ(keepAlive, std::vector<json>{json::object()});
}

TEST_F(VLCloudTest, DataThatIsNoObjectComesAsAnEmptyObjectWithItsKey) {
  auto store = open();
  ASSERT_TRUE(store->addCloudData("Event", {{"n", 1}}, {{"n", 1}}, 0, 0));
  store.reset();
  // The array is never closed, so the text does not parse. The row must still come with its key,
  // because the key is what a sender needs to mark it.
  ASSERT_EQ(runSqliteShell(path_, "UPDATE CloudData SET CloudData='[1,2'").status, 0);
  store = open();
  std::vector<json> items;
  std::vector<VLCloud::KeyPair> keys;
  int64_t first = 0;
  int64_t last = 0;
  store->readBatchForVL(10, items, keys, first, last);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], json::object());
  EXPECT_EQ(keys[0].second, R"({"n":1})");
  // Empty text and valid JSON of another kind both end as an empty object, so callers can look up
  // members without checking the type first.
  EXPECT_EQ(VLCloud::parseJsonObject(""), json::object());
  EXPECT_EQ(VLCloud::parseJsonObject("[1]"), json::object());
}

// ---- File uploads. ----

TEST_F(VLCloudTest, UploadsAreKeyedByHashAndCaseFoldedPath) {
  auto store = open();
  VLCloud::Sha256Bytes sha{};
  // The bytes run from A0 to BF, so the hex text contains letters and its upper and lower case
  // forms differ.
  for (size_t i = 0; i < sha.size(); ++i) sha[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string upper = toHexString(sha.data(), 32);
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The path column is declared "collate nocase", so this path and the next one meet in the unique
  // index on hash and path and share one row.
  store->addFileUpload(sha, L"/home/u/Evil.BIN", L"/q/1", 4096);
  store->addFileUpload(sha, L"/HOME/U/evil.bin", L"/q/2", 4096);  // the same path: new quarantine path
  EXPECT_EQ(store->pendingFileUploads(10), (std::vector<std::pair<std::string, int64_t>>{{upper, 4096}}));

  struct Case {
    std::string text;
    size_t paths;
  };
  // The hash is accepted in either case but must have exactly 64 characters; 63 or 65 find
  // nothing.
  const Case cases[] = {{upper, 1}, {lower, 1}, {upper.substr(1), 0}, {upper + "0", 0}};
  for (const Case& c : cases) {
    const auto paths = store->fileUploadPaths(c.text);
    EXPECT_EQ(paths.size(), c.paths) << c.text.size() << " characters";
    if (!paths.empty()) {
      EXPECT_EQ(paths[0].second, L"/q/2");
    }
  }

  // Texts of the wrong length are passed over, so the upload is still pending until the full hash
  // is given.
  store->markUploadsSentToQMC({upper.substr(1), upper + "0"});
  EXPECT_EQ(store->pendingFileUploads(10).size(), 1u);
  store->markUploadsSentToQMC({lower});
  EXPECT_TRUE(store->pendingFileUploads(10).empty());

  // A third spelling of the path, which has to find the same row.
  store->removeFileUpload(sha, L"/home/u/evil.bin", L"/q/2");
  store.reset();
  EXPECT_EQ(query("SELECT count(*) FROM FileUploadData;"), "0");
}

// ---- Purge. ----

class VLCloudPurgeTest : public VLCloudTest {
 protected:
  // Rows are seeded with the sqlite3 command while the store is closed.
  void seed(const std::string& sql) {
    // The store is closed while the shell writes and opened again afterwards, so the next call
    // works on the seeded rows.
    store_.reset();
    ASSERT_EQ(runSqliteShell(path_, sql).status, 0) << sql;
    store_ = open();
  }
  std::string rows() {
    // Joining text with NULL gives NULL in SQL, so without ifnull an emptied row would lose its
    // whole line.
    return query(
        "SELECT id || ':' || Type || ':' || ifnull(CloudData, 'NULL') || ':' || SentToVL "
        "|| ':' || SentToQMC FROM CloudData ORDER BY id;");
  }
  void expectIntact() { EXPECT_EQ(query("PRAGMA integrity_check;"), "ok"); }

  void SetUp() override {
    VLCloudTest::SetUp();
    // The base class's skip has only ended its own SetUp; without this check a store would still
    // be opened for a skipped test.
    if (IsSkipped()) return;
    store_ = open();
  }
  std::unique_ptr<VLCloud> store_;
};

constexpr int64_t kDay = 86400;

// The key text {"id":N} is exactly what addCloudData makes from {{"id", N}}, so a test can run
// into a seeded row. The numbers after the data are the date, SentToVL and SentToQMC.
std::string row(int64_t id, const char* type, int64_t date, int vl, int qmc) {
  return "INSERT INTO CloudData VALUES(" + std::to_string(id) + ", '" + type + "', '{\"id\":" + std::to_string(id) +
         "}', '{}', " + std::to_string(date) + ", " + std::to_string(vl) + ", " + std::to_string(qmc) + ");";
}

TEST_F(VLCloudPurgeTest, RetentionRulesEmptyOnlyWhatNoDestinationStillNeeds) {
  const int64_t now = fixedNow();
  struct Case {
    bool requireQMC;
    int days;
    int64_t age;
    int vl, qmc;
    bool emptied;
  };
  // The age limit lies between 179 and 181 days when the retention is 180. With the EDR server
  // required, a row two days old under a one-day retention goes if that server has it and stays if
  // it does not.
  const Case cases[] = {
      // Without the EDR server: sent to the cloud, or older than the retention.
      {false, 180, 0, 1, 0, true},
      {false, 180, 179 * kDay, 0, 0, false},
      {false, 180, 181 * kDay, 0, 0, true},
      {false, 180, 0, 0, 1, false},
      // With it: the EDR server has it and, besides, the cloud has it or it is old.
      {true, 1, 0, 1, 0, false},
      {true, 1, 0, 1, 1, true},
      {true, 1, 2 * kDay, 0, 1, true},
      {true, 1, 0, 0, 1, false},
      {true, 1, 2 * kDay, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requireQMC " << c.requireQMC << " age " << c.age / kDay << " vl " << c.vl
                                    << " qmc " << c.qmc);
    // "Keep" rows stay as keys once emptied, so their flags show; "Event" rows go.
    seed("DELETE FROM CloudData;" + row(1, "Keep", now - c.age, c.vl, c.qmc) +
         row(2, "Event", now - c.age, c.vl, c.qmc));
    store_->purge(c.requireQMC, c.days);
    const std::string kept = "1:Keep:{}:" + std::to_string(c.vl) + ":" + std::to_string(c.qmc) +
                             "\n2:Event:{}:" + std::to_string(c.vl) + ":" + std::to_string(c.qmc);
    // Flags 1 and 0 become "1:Keep:NULL:1001:1000": the data is gone, the key stays, and the
    // "Event" row is deleted outright.
    const std::string emptied = "1:Keep:NULL:" + std::to_string(c.vl + 1000) + ":" + std::to_string(c.qmc + 1000);
    EXPECT_EQ(rows(), c.emptied ? emptied : kept);
    // An emptied row is not emptied again: its flags gain 1000 once.
    store_->purge(c.requireQMC, c.days);
    EXPECT_EQ(rows(), c.emptied ? emptied : kept);
    expectIntact();
    // The emptied key is still refused.
    if (c.emptied) {
      EXPECT_FALSE(store_->addCloudData("Keep", {{"id", 1}}, json::object(), 0, 0));
    }
  }
}

TEST_F(VLCloudPurgeTest, IdSpanAboveOnePointOneMillionKeepsTheNewestMillion) {
  const int64_t now = fixedNow();
  struct Case {
    int64_t lowest;
    int64_t span;
    bool cut;
  };
  // The span is the highest id minus the lowest, and 1100000 is the largest that is left alone. In
  // the last case the lowest id is just below 2^31 and the highest above it, so the range itself
  // crosses that limit.
  const Case cases[] = {
      {1, 1100000, false},
      {1, 1100001, true},
      // Past 2^31 the same arithmetic must hold.
      {3000000000, 1100000, false},
      {3000000000, 1100001, true},
      {(int64_t{1} << 31) - 5, 1100001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lowest " << c.lowest << " span " << c.span);
    const int64_t highest = c.lowest + c.span;
    // With lowest 1 and span 1100001 the highest id is 1100002 and the boundary 100002: row 100001
    // goes and row 100002 stays.
    const int64_t boundary = highest - 1000000;
    // SQLite keeps the highest id ever used in sqlite_sequence. Without clearing it, the last
    // case, whose ids are lower than those before it, would not continue from its own highest id.
    seed("DELETE FROM CloudData; DELETE FROM sqlite_sequence;" + row(c.lowest, "Keep", now, 0, 0) +
         row(boundary - 1, "Keep", now, 0, 0) + row(boundary, "Keep", now, 0, 0) + row(highest, "Keep", now, 0, 0));
    store_->purge(false, 180);
    const std::string expected = std::to_string(boundary) + "\n" + std::to_string(highest);
    const std::string all = std::to_string(c.lowest) + "\n" + std::to_string(boundary - 1) + "\n" + expected;
    EXPECT_EQ(query("SELECT id FROM CloudData ORDER BY id;"), c.cut ? expected : all);
    expectIntact();
    // New rows keep counting from the highest id.
    EXPECT_TRUE(store_->addCloudData("Event", {{"after", c.lowest}}, json::object(), 0, 0));
    EXPECT_EQ(query("SELECT max(id) FROM CloudData;"), std::to_string(highest + 1));
  }
}

TEST_F(VLCloudPurgeTest, EmptyTableStillAdvancesTheCounterAndEverySixthRunVacuums) {
  std::vector<int> vacuumedRuns;
  for (int run = 1; run <= 12; ++run) {
    // Free pages that only a vacuum gives back.
    seed(
        "INSERT INTO CloudData VALUES(NULL, 'Keep', 'big', zeroblob(200000), 0, 0, 0);"
        "DELETE FROM CloudData WHERE KeyData='big';");
    // Makes sure there are free pages before the purge, so that a count of 0 afterwards can only
    // come from a vacuum.
    ASSERT_NE(query("PRAGMA freelist_count;"), "0");
    store_->purge(false, 180);
    // The counter is kept in the file, so it goes on although seed opens a new store on every run.
    // It is not set back after a vacuum either: run 7 reads "7", and the next vacuum comes at 12.
    EXPECT_EQ(store_->getConfig("VacuumPeriod", ""), std::to_string(run));
    if (query("PRAGMA freelist_count;") == "0") vacuumedRuns.push_back(run);
    expectIntact();
  }
  EXPECT_EQ(vacuumedRuns, (std::vector<int>{6, 12}));
}

TEST_F(VLCloudPurgeTest, DamagedCounterRestartsFromZero) {
  // Text that is no number counts as 0, and the purge then stores 1.
  store_->setConfig("VacuumPeriod", "five");
  store_->purge(false, 180);
  EXPECT_EQ(store_->getConfig("VacuumPeriod", ""), "1");
}

// ---- Threads. ----

// Eight threads add rows and send batches at once, as the publishers and the two sending
// loops do; every row ends up stored once and sent once per destination.
TEST_F(VLCloudTest, EightThreadsAddAndSendAtOnce) {
  auto store = open();
  constexpr int kThreads = 8;
  constexpr int kRowsPerThread = 60;
  std::atomic<int> failedAdds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRowsPerThread; ++n) {
        // Thread and row number together make each key unique, so a refused add is a real failure.
        // Failures are counted here and checked after the threads have joined.
        if (!store->addCloudData("Event", {{"t", t}, {"n", n}}, {{"payload", n}}, 0, 0)) ++failedAdds;
        if (n % 5 != 0) continue;
        std::vector<json> items;
        std::vector<VLCloud::KeyPair> keys;
        int64_t first = 0;
        int64_t last = 0;
        // Even threads send to the EDR server and odd ones to the cloud, so four threads compete
        // for each position.
        const bool qmc = t % 2 == 0;
        if (qmc)
          store->readBatchForQMC(100, items, keys, first, last);
        else
          store->readBatchForVL(100, items, keys, first, last);
        if (items.empty()) continue;
        // Several threads may read the same rows; a thread marks its batch only if its own commit
        // was accepted.
        if (qmc ? store->commitQMCIndex(first, last) : store->commitVLIndex(first, last)) {
          for (const auto& [type, key] : keys) qmc ? store->markSentToQMC(type, key) : store->markSentToVL(type, key);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failedAdds.load(), 0);
  // Sends what the threads left for the cloud. A row passed over by a commit but never marked
  // would still have SentToVL 0 and fail the count below.
  drainVL(*store);
  store.reset();
  // Eight threads with 60 rows each make 480 rows.
  EXPECT_EQ(query("SELECT count(*) FROM CloudData;"), std::to_string(kThreads * kRowsPerThread));
  EXPECT_EQ(query("SELECT count(*) FROM CloudData WHERE SentToVL=0;"), "0");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
}

}  // namespace
