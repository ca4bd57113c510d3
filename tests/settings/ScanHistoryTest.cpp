// Scan history, threats and log lines.
#include "settings/support/SettingsFixture.h"

#include <ctime>

using settings_test::ids;
using settings_test::OpenStoreFixture;
using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

// Callers must fill in the id returned by the store before comparing, as it is not set here. The
// user name mixes U+00FC with a surrogate pair, so a round trip also covers text beyond the 16-bit
// range.
ScanHistoryEntry history(int32_t state, int64_t startDate) {
  ScanHistoryEntry e;
  e.type = 3;
  e.settings = "{\"deep\":true}";
  e.startDate = startDate;
  e.endDate = startDate + 10;
  e.userName = L"J\u00fcrgen \xD83D\xDE00";
  e.userSID = "S-1-5-21";
  e.state = state;
  e.statistics = "files=10";
  return e;
}

// Uses EXPECT rather than ASSERT, so one call reports every field that differs instead of stopping
// at the first.
void expectSame(const ScanHistoryEntry& got, const ScanHistoryEntry& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.settings, want.settings);
  EXPECT_EQ(got.startDate, want.startDate);
  EXPECT_EQ(got.endDate, want.endDate);
  EXPECT_EQ(got.userName, want.userName);
  EXPECT_EQ(got.userSID, want.userSID);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.statistics, want.statistics);
}

}  // namespace

class ScanHistoryTest : public OpenStoreFixture {};

TEST_F(ScanHistoryTest, HistoryRoundTripAndListingByState) {
  ScanHistoryEntry latest;
  EXPECT_FALSE(store_->getLatestScanHistory(latest));

  // Three states are single bits and the last is two of them, 1536 = 512 + 1024, so the listing
  // below can tell a test for shared bits from a test for equality.
  ScanHistoryEntry rows[] = {history(512, 1700000000), history(1024, 1700000100), history(8192, 1700000200),
                             history(1536, 1700000300)};
  for (int i = 0; i < 4; ++i) {
    // Ids in a fresh table run 1, 2, 3, 4; the lookup rows[r.id - 1] further down relies on this.
    rows[i].id = store_->addScanHistory(rows[i]);
    EXPECT_EQ(rows[i].id, i + 1);
  }
  ScanHistoryEntry got;
  ASSERT_TRUE(store_->getScanHistory(2, got));
  expectSame(got, rows[1]);
  // A lookup that finds nothing must leave the caller's entry alone, so the state of 1 has to
  // survive.
  ScanHistoryEntry untouched = history(1, 1);
  EXPECT_FALSE(store_->getScanHistory(9, untouched));
  EXPECT_EQ(untouched.state, 1);
  ASSERT_TRUE(store_->getLatestScanHistory(latest));
  // Row 4 has both the highest id and the newest start date, so this does not show which of the
  // two decides.
  expectSame(latest, rows[3]);

  struct Case {
    int32_t mask;
    std::vector<int32_t> expect;
  };
  // A row is listed when its state shares at least one bit with the mask: 1536 picks rows 1 (512),
  // 2 (1024) and 4 (both). Mask 0 shares no bits, and -1 has every bit set.
  for (const Case& c :
       {Case{0, {}}, Case{1536, {1, 2, 4}}, Case{8192, {3}}, Case{512, {1, 4}}, Case{-1, {1, 2, 3, 4}}}) {
    std::vector<ScanHistoryEntry> list(1);  // appended after what is there
    EXPECT_EQ(store_->listScanHistoryByState(c.mask, &list), 0);
    // Removes the placeholder. If a listing that finds rows replaced the contents instead of
    // appending, this would drop a real row and the id check would fail.
    list.erase(list.begin());
    EXPECT_EQ(ids(list), c.expect) << c.mask;
    for (const auto& r : list) expectSame(r, rows[r.id - 1]);
  }
  EXPECT_EQ(store_->listScanHistoryByState(1, nullptr), -1);

  // The id comes last, after the end date, the state and the statistics.
  EXPECT_TRUE(store_->finishScanHistory(1700009999, 4, "files=99", 1));
  EXPECT_TRUE(store_->finishScanHistory(1, 1, "", 77));  // no row: still done
  ASSERT_TRUE(store_->getScanHistory(1, got));
  EXPECT_EQ(got.endDate, 1700009999);
  EXPECT_EQ(got.state, 4);
  EXPECT_EQ(got.statistics, "files=99");
}

// Dates are 64 bits wide in the entry but come back as the low 32 bits, sign-extended: 0x80000000
// reads as -2147483648, and 0x100000005 loses bit 32 and reads as 5.
TEST_F(ScanHistoryTest, TimesKeepTheirLow32Bits) {
  struct Case {
    int64_t written, read;
  };
  const Case cases[] = {{0, 0}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000LL, -0x80000000LL}, {0x100000005LL, 5}, {-1, -1}};
  for (const Case& c : cases) {
    ScanHistoryEntry e = history(0, c.written);
    int32_t id = store_->addScanHistory(e);
    ScanHistoryEntry got;
    ASSERT_TRUE(store_->getScanHistory(id, got));
    EXPECT_EQ(got.startDate, c.read) << c.written;
  }
}

// The two moves the store makes itself, from every kind of state.
TEST_F(ScanHistoryTest, StateMoves) {
  // kClose takes any state to 1024, while kCloseInState acts only on a state of exactly 8192,
  // which becomes 512.
  enum Move { kClose, kCloseInState };
  struct Case {
    int32_t from;
    Move move;
    int32_t to;
    bool stamped;  // end date set to now
  };
  // State 8193 contains the 8192 bit and still does not move, so the whole value is compared, not
  // a mask. Closing a row already at 1024 leaves the state but stamps the end date again.
  const Case cases[] = {
      {8192, kCloseInState, 512, true}, {1024, kCloseInState, 1024, false},
      {0, kCloseInState, 0, false},     {8193, kCloseInState, 8193, false},
      {512, kCloseInState, 512, false}, {8192, kClose, 1024, true},
      {0, kClose, 1024, true},          {512, kClose, 1024, true},
      {1024, kClose, 1024, true},       {-1, kClose, 1024, true},
  };
  for (const Case& c : cases) {
    ScanHistoryEntry e = history(c.from, 1000);
    // 2000 lies far below the current time, so a stamped end date cannot be mistaken for an
    // untouched one.
    e.endDate = 2000;
    int32_t id = store_->addScanHistory(e);
    // Reading the clock on both sides of the call gives a window that holds even if the second
    // changes in between.
    const int64_t before = time(nullptr);
    EXPECT_TRUE(c.move == kClose ? store_->closeScanHistory(id) : store_->closeScanHistoryInState(id));
    const int64_t after = time(nullptr);
    ScanHistoryEntry got;
    ASSERT_TRUE(store_->getScanHistory(id, got));
    EXPECT_EQ(got.state, c.to) << c.from << " move " << c.move;
    if (c.stamped) {
      EXPECT_GE(got.endDate, before);
      EXPECT_LE(got.endDate, after);
    } else {
      EXPECT_EQ(got.endDate, 2000) << c.from << " move " << c.move;
    }
  }
  // Success means that the statement ran, not that a row was changed.
  EXPECT_TRUE(store_->closeScanHistory(999));
  EXPECT_TRUE(store_->closeScanHistoryInState(999));
}

TEST_F(ScanHistoryTest, ThreatsAndLogLines) {
  // Starts at -1 so that the 0 below proves the count was written.
  int32_t count = -1;
  EXPECT_TRUE(store_->countUnsettledScanThreats(1, &count));
  EXPECT_EQ(count, 0);

  // The found date has bit 32 set, so the table keeps only 0x10, the 16 seen in the rows below.
  ScanThreatEntry threat{0, 1, L"/tmp/\u00e9vil.exe", L"Trojan.X", 0, 0, 0x100000010LL};
  EXPECT_EQ(store_->addScanThreat(threat), 1);
  // A threat counts as unsettled while its result is 0, so of the three threats of scan 1 only the
  // first and third are counted.
  threat.result = 3;  // already settled
  EXPECT_EQ(store_->addScanThreat(threat), 2);
  threat.result = 0;
  EXPECT_EQ(store_->addScanThreat(threat), 3);
  threat.scanId = 2;
  EXPECT_EQ(store_->addScanThreat(threat), 4);

  EXPECT_TRUE(store_->countUnsettledScanThreats(1, &count));
  EXPECT_EQ(count, 2);
  // Gives action 5 and result 7 to the unsettled threats of scan 1. Threat 2 keeps its result of
  // 3, and threat 4 belongs to scan 2.
  EXPECT_TRUE(store_->settleScanThreats(5, 7, 1));
  EXPECT_TRUE(store_->countUnsettledScanThreats(1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(store_->countUnsettledScanThreats(2, &count));
  EXPECT_EQ(count, 1);
  {
    // Reads the table past the store's own conversions, so the expected path shows the UTF-8 bytes
    // as stored.
    RawDatabase db(path_, "crypto");
    EXPECT_EQ(db.rows("SELECT id, scanId, path, malwareName, action, result, foundDate FROM "
                      "scanThreat ORDER BY id"),
              (std::vector<std::string>{
                  "1|1|/tmp/\xc3\xa9vil.exe|Trojan.X|5|7|16", "2|1|/tmp/\xc3\xa9vil.exe|Trojan.X|0|3|16",
                  "3|1|/tmp/\xc3\xa9vil.exe|Trojan.X|5|7|16", "4|2|/tmp/\xc3\xa9vil.exe|Trojan.X|0|0|16"}));
  }
  // Threat 4 is the last open one of scan 2, and a nonzero result is enough to settle it.
  EXPECT_TRUE(store_->updateScanThreat(9, 8, 4));
  EXPECT_TRUE(store_->countUnsettledScanThreats(2, &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(store_->deleteScanThreat(4));
  // Deleting a row that is already gone still succeeds.
  EXPECT_TRUE(store_->deleteScanThreat(4));

  EXPECT_EQ(store_->addScanLog({0, 1, 1700000000, 2, 42, L"scan \xD83D\xDE00 started"}), 1);
  EXPECT_EQ(store_->addScanLog({0, 1, -5, 0, 0, L""}), 2);
  RawDatabase db(path_, "crypto");
  EXPECT_EQ(db.rows("SELECT id, scanId, dateTime, severity, msgId, msgData FROM scanLog"),
            (std::vector<std::string>{"1|1|1700000000|2|42|scan \xf0\x9f\x98\x80 started", "2|1|-5|0|0|"}));
}

TEST_F(ScanHistoryTest, FailedWritesGiveTheirFailureResult) {
  {
    RawDatabase db(path_, "crypto");
    // The triggers make each insert fail with a constraint error, code 19, while the tables stay
    // as the store expects them.
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER h BEFORE INSERT ON scanHistory BEGIN SELECT RAISE(ABORT, 'no'); END;"
                "CREATE TRIGGER t BEFORE INSERT ON scanThreat BEGIN SELECT RAISE(ABORT, 'no'); END;"
                "CREATE TRIGGER l BEFORE INSERT ON scanLog BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  }
  testing::internal::CaptureStderr();
  // Real ids start at 1, so 0 can stand for failure.
  EXPECT_EQ(store_->addScanHistory(history(0, 0)), 0);
  EXPECT_EQ(store_->addScanThreat({}), 0);
  EXPECT_EQ(store_->addScanLog({}), 0);
  std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Resumes one character after each match, so the loop ends and counts one line for each of the
  // three refused inserts.
  for (size_t at = log.find("| ERROR | ### sqlite errcode=19"); at != std::string::npos;
       at = log.find("| ERROR | ### sqlite errcode=19", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << log;
}

TEST_F(SettingsFixture, ScanHistoryOperationsOnAClosedStore) {
  SettingsDatabase closed;
  ScanHistoryEntry e = history(7, 7);
  // Two placeholders show that a listing on a closed store adds and removes nothing, though it
  // returns 0 as a successful one does.
  std::vector<ScanHistoryEntry> list(2);
  int32_t count = 99;
  EXPECT_EQ(closed.addScanHistory(e), 0);
  EXPECT_FALSE(closed.finishScanHistory(0, 0, "", 1));
  EXPECT_FALSE(closed.closeScanHistory(1));
  EXPECT_FALSE(closed.closeScanHistoryInState(1));
  EXPECT_FALSE(closed.getScanHistory(1, e));
  EXPECT_FALSE(closed.getLatestScanHistory(e));
  EXPECT_EQ(e.state, 7);
  EXPECT_EQ(closed.listScanHistoryByState(-1, &list), 0);
  EXPECT_EQ(list.size(), 2u);
  // A null list gives -1 even here, so the two outcomes stay distinct on a closed store.
  EXPECT_EQ(closed.listScanHistoryByState(-1, nullptr), -1);
  EXPECT_EQ(closed.addScanThreat({}), 0);
  EXPECT_FALSE(closed.updateScanThreat(0, 0, 1));
  EXPECT_FALSE(closed.settleScanThreats(0, 0, 1));
  EXPECT_FALSE(closed.deleteScanThreat(1));
  EXPECT_FALSE(closed.countUnsettledScanThreats(1, &count));
  EXPECT_EQ(count, 99);
  EXPECT_EQ(closed.addScanLog({}), 0);
}
