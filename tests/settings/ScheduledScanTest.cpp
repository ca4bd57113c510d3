// Scheduled scans: every field reads back as written, through every listing.
#include "settings/support/SettingsFixture.h"

#include <ctime>

using settings_test::ids;
using settings_test::OpenStoreFixture;
using settings_test::SettingsFixture;

namespace {

// Every field distinct, so that a field bound to another's column shows.
ScheduledScanEntry entry(int n, int32_t scheduleType, int32_t nextRun) {
  ScheduledScanEntry e;
  e.name = L"Nightly \xD83D\xDE80 " + std::to_wstring(n);
  // With n from 1 to 9 the offsets keep the number fields apart: n = 9 gives 19, 29, 39, 49, 69
  // and 89.
  e.scan_type = 10 + n;
  e.add_Date = 20 + n;
  e.startTime = 30 + n;
  e.everyTime = 40 + n;
  e.scanParameter = L"/srv/\u00fcber/" + std::to_wstring(n);
  e.scheduleType = scheduleType;
  e.pauseSchedule = 60 + n;
  // The length of 16 is the 14 characters of JSON plus two raw bytes. As 0xff is not valid UTF-8,
  // the data must pass through the store byte for byte, without a text conversion.
  e.scheduleData = std::string("{\"days\":[1,2]}\x01\xff", 16) + std::to_string(n);
  e.nextRun = nextRun;
  e.lastRun = 80 + n;
  return e;
}

void expectSame(const ScheduledScanEntry& got, const ScheduledScanEntry& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.scan_type, want.scan_type);
  EXPECT_EQ(got.add_Date, want.add_Date);
  EXPECT_EQ(got.startTime, want.startTime);
  EXPECT_EQ(got.everyTime, want.everyTime);
  EXPECT_EQ(got.scanParameter, want.scanParameter);
  EXPECT_EQ(got.scheduleType, want.scheduleType);
  EXPECT_EQ(got.pauseSchedule, want.pauseSchedule);
  EXPECT_EQ(got.scheduleData, want.scheduleData);
  EXPECT_EQ(got.nextRun, want.nextRun);
  EXPECT_EQ(got.lastRun, want.lastRun);
}

}  // namespace

class ScheduledScanTest : public OpenStoreFixture {};

TEST_F(ScheduledScanTest, RowsReadBackAsWrittenThroughEveryListing) {
  // Read once for all rows; the margins of a second or more in the past and an hour ahead keep due
  // and not due clear while the test runs.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // id, schedule kind, next run: due or not.
  ScheduledScanEntry rows[] = {entry(1, 4, now - 100), entry(2, 5, now - 100), entry(3, 1, now + 3600),
                               entry(4, 0, now - 1)};
  for (int i = 0; i < 4; ++i) {
    rows[i].id = store_->addScheduledScan(rows[i]);
    EXPECT_EQ(rows[i].id, i + 1);
  }

  ScheduledScanEntry found;
  ASSERT_TRUE(store_->findScheduledScanById(2, found));
  expectSame(found, rows[1]);
  ScheduledScanEntry untouched = entry(9, 9, 9);
  EXPECT_FALSE(store_->findScheduledScanById(42, untouched));
  // 19 is 10 + 9 from entry(), so the failed lookup did not write to the entry.
  EXPECT_EQ(untouched.scan_type, 19);

  auto all = store_->listScheduledScans();
  ASSERT_EQ(all.size(), 4u);
  // Compares by position, so the full listing must also keep the order in which the rows were
  // added.
  for (int i = 0; i < 4; ++i) expectSame(all[i], rows[i]);

  // Kinds above 4 are never due, whatever their next run.
  auto due = store_->listDueScheduledScans();
  // Rows 1 (kind 4) and 4 (kind 0) have a next run in the past. Row 2 is just as late but of kind
  // 5, and row 3 is an hour away.
  EXPECT_EQ(ids(due), (std::vector<int32_t>{1, 4}));
  expectSame(due[1], rows[3]);

  // Listing by kind ignores whether a scan is due: row 2, left out above, is found here.
  auto kind = store_->listScheduledScansByType(5);
  ASSERT_EQ(kind.size(), 1u);
  expectSame(kind[0], rows[1]);
  EXPECT_TRUE(store_->listScheduledScansByType(7).empty());
}

TEST_F(ScheduledScanTest, UpdateSaveAndDelete) {
  ScheduledScanEntry first = entry(1, 1, 100);
  first.id = store_->saveScheduledScan(first);  // id -1: added
  EXPECT_EQ(first.id, 1);

  // Differs from the first entry in every field, so a column left out of the update would show in
  // the comparison.
  ScheduledScanEntry changed = entry(7, 3, 700);
  changed.id = first.id;
  EXPECT_EQ(store_->saveScheduledScan(changed), 1);
  ScheduledScanEntry found;
  ASSERT_TRUE(store_->findScheduledScanById(1, found));
  expectSame(found, changed);

  changed.pauseSchedule = 1234;
  EXPECT_TRUE(store_->updateScheduledScan(changed));
  ASSERT_TRUE(store_->findScheduledScanById(1, found));
  EXPECT_EQ(found.pauseSchedule, 1234);

  ScheduledScanEntry ghost = entry(5, 1, 1);
  ghost.id = 55;
  EXPECT_TRUE(store_->updateScheduledScan(ghost));  // no row, still ran
  // Saving with an id that has no row reports 0, where a plain update reports true, and it does
  // not insert the row: the listing still has one entry.
  EXPECT_EQ(store_->saveScheduledScan(ghost), 0);
  EXPECT_EQ(store_->listScheduledScans().size(), 1u);

  EXPECT_TRUE(store_->deleteScheduledScan(1));
  // The table is empty at this point, so an id worked out from the highest remaining row would be
  // 1 again.
  EXPECT_EQ(store_->addScheduledScan(entry(2, 1, 1)), 2);  // ids are not given again
  store_->clearScheduledScans();
  EXPECT_TRUE(store_->listScheduledScans().empty());
}

TEST_F(ScheduledScanTest, FailedInsertGivesZero) {
  {
    settings_test::RawDatabase db(path_, "crypto");
    // The trigger refuses the insert itself, so the test covers a failing statement on an open
    // store, unlike the closed store below.
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON schedule_scan BEGIN "
                "SELECT RAISE(ABORT, 'no'); END;"));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_->addScheduledScan(entry(1, 1, 1)), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("| ERROR | ### sqlite errcode=19"), std::string::npos);
}

TEST_F(SettingsFixture, ScheduledScanOperationsOnAClosedStore) {
  SettingsDatabase closed;
  ScheduledScanEntry e = entry(1, 1, 1);
  EXPECT_TRUE(closed.listDueScheduledScans().empty());
  EXPECT_TRUE(closed.listScheduledScans().empty());
  EXPECT_TRUE(closed.listScheduledScansByType(1).empty());
  EXPECT_FALSE(closed.findScheduledScanById(1, e));
  EXPECT_EQ(closed.addScheduledScan(e), 0);
  EXPECT_FALSE(closed.updateScheduledScan(e));
  EXPECT_EQ(closed.saveScheduledScan(e), 0);
  EXPECT_FALSE(closed.deleteScheduledScan(1));
  // Returns nothing to check; the call only has to come back without a crash.
  closed.clearScheduledScans();
}
