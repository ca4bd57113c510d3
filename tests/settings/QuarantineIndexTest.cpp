// The quarantine index: round trip through every listing, paging, the look-ups and the delete.
#include "settings/support/SettingsFixture.h"

#include <clocale>
#include <thread>

using settings_test::ids;
using settings_test::OpenStoreFixture;
using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

// Builds a record whose fields all follow from n, so a test can tell which row it got back: n = 2
// gives file2.exe, 2000 bytes, q2.qrn and Trojan.Test.2. Location and digest are passed in because
// the look-ups search by them. The id and date set at the end are values the store must replace
// with its own.
QuarantineEntry entry(int n, const std::wstring& location, const std::string& sha256) {
  QuarantineEntry e;
  e.filename = L"file" + std::to_wstring(n) + L".exe";
  e.filesize = 1000 * n;
  e.originalLocation = location;
  e.curname = L"q" + std::to_wstring(n) + L".qrn";
  e.malwareName = L"Trojan.Test." + std::to_wstring(n);
  e.sha256 = sha256;
  e.id = 999;                // ignored
  e.quarantineDate = 12345;  // ignored
  return e;
}

}  // namespace

class QuarantineIndexTest : public SettingsFixture {
 protected:
  // The base set-up has to run first. A store that failed to open would give every test the fixed
  // closed-store answers, so the assertion stops the set-up here.
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
  }

  // Gives the rows distinct insert times, newest last, so that "newest first" is checkable.
  void spreadDates() {
    // Works on the file through a second connection while store_ stays open. The scope of db ends
    // the connection before the test goes on with the store.
    RawDatabase db(path_, "crypto");
    // Row 1 gets 1700000060 and row 4 gets 1700000240, one minute apart. Without this, rows
    // inserted within the same second would share a date.
    ASSERT_TRUE(db.exec("UPDATE quarantine2 SET quarantineDate = 1700000000 + id * 60"));
  }

  std::unique_ptr<SettingsDatabase> store_;
};

TEST_F(QuarantineIndexTest, RoundTripThroughEveryListing) {
  EXPECT_EQ(store_->lastQuarantineId(), 0);
  // The last character is written as two surrogate units, so the wide string holds two elements
  // for it. The look-ups below must give back the same two units, not one merged character.
  const std::wstring path = L"/home/user/Downloads/\u00e9t\u00e9/\xD83D\xDE00.exe";
  const int64_t before = time(nullptr);
  // Only entry 2 gets the special path. The expected return value is n itself, because a fresh
  // table numbers its rows from 1.
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(
        store_->addQuarantineEntry(entry(n, n == 2 ? path : L"/tmp/f" + std::to_wstring(n), "ab" + std::to_string(n))),
        n);
  const int64_t after = time(nullptr);
  for (const QuarantineEntry& e : store_->listQuarantine()) {
    // The insert time is only known to lie between the two clock readings, so it is checked as a
    // range and must differ from the 12345 in the record.
    EXPECT_GE(e.quarantineDate, before);  // set by the database, not taken from the record
    EXPECT_LE(e.quarantineDate, after);
  }
  // Has to come after the range check above, since it overwrites the dates the database set.
  spreadDates();
  EXPECT_EQ(store_->lastQuarantineId(), 4);

  // The look-up by id returns a list: one element for a hit and an empty one for an unknown id
  // such as 9 below.
  auto one = store_->findQuarantineById(2);
  ASSERT_EQ(one.size(), 1u);
  const QuarantineEntry& e = one[0];
  EXPECT_EQ(e.id, 2);
  EXPECT_EQ(e.filename, L"file2.exe");
  EXPECT_EQ(e.filesize, 2000);
  EXPECT_EQ(e.originalLocation, path);
  EXPECT_EQ(e.curname, L"q2.qrn");
  EXPECT_EQ(e.malwareName, L"Trojan.Test.2");
  EXPECT_EQ(e.sha256, "ab2");
  EXPECT_EQ(e.quarantineDate, 1700000000 + 2 * 60);
  // The expected text is worked out in the local time zone of the machine running the test, so the
  // check holds in whatever zone that is.
  char expectedDate[32];
  time_t stamp = e.quarantineDate;
  struct tm local {};
  localtime_r(&stamp, &local);
  strftime(expectedDate, sizeof expectedDate, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(e.quarantineDateString, expectedDate);
  EXPECT_TRUE(store_->findQuarantineById(9).empty());

  EXPECT_EQ(ids(store_->listQuarantine()), (std::vector<int32_t>{4, 3, 2, 1}));

  // Paging as the management client does it.
  struct Page {
    // The id in after is exclusive: the client passes the last id it has seen and gets the rows
    // behind it.
    int32_t after, limit;
    std::vector<int32_t> expect;
  };
  // Pages run oldest first, unlike listQuarantine. After 2 with limit 2 gives 3 and 4, and after 4
  // gives nothing, which ends the paging. A limit of -1 means no limit, while 0 returns no rows.
  for (const Page& p : {Page{0, 2, {1, 2}}, Page{2, 2, {3, 4}}, Page{4, 2, {}}, Page{1, -1, {2, 3, 4}}, Page{0, 0, {}},
                        Page{3, 100, {4}}})
    EXPECT_EQ(ids(store_->listQuarantineAfter(p.after, p.limit)), p.expect) << p.after << "/" << p.limit;

  QuarantineEntry found;
  found.filename = L"untouched";
  // True says that the search ran, not that it found something. A caller tells a miss from a hit
  // by the record, which a miss leaves as it was.
  EXPECT_TRUE(store_->findQuarantineBySha256(&found, "none"));
  EXPECT_EQ(found.filename, L"untouched");
  EXPECT_TRUE(store_->findQuarantineBySha256(&found, "ab3"));
  EXPECT_EQ(found.id, 3);
  EXPECT_TRUE(store_->findQuarantineBySha256(&found, "AB3"));  // exact match only
  EXPECT_EQ(found.id, 3);
  // Without a record to fill the call fails, even though the digest ab3 is in the table.
  EXPECT_FALSE(store_->findQuarantineBySha256(nullptr, "ab3"));

  EXPECT_EQ(ids(store_->findQuarantineByLocation(path)), (std::vector<int32_t>{2}));
}

// The digest column is not unique: the same file content can be quarantined from two places, and
// both rows are kept. The single-record look-up then returns the later one, id 2.
TEST_F(QuarantineIndexTest, LastMatchOfADigestWins) {
  store_->addQuarantineEntry(entry(1, L"/a", "same"));
  store_->addQuarantineEntry(entry(2, L"/b", "same"));
  QuarantineEntry found;
  EXPECT_TRUE(store_->findQuarantineBySha256(&found, "same"));
  EXPECT_EQ(found.id, 2);
}

TEST_F(QuarantineIndexTest, DeleteReportsWhetherARowWent) {
  // The ids are asserted because the deletes below name 2 and 3 as literals.
  ASSERT_EQ(store_->addQuarantineEntry(entry(1, L"/a", "")), 1);
  ASSERT_EQ(store_->addQuarantineEntry(entry(2, L"/b", "")), 2);
  EXPECT_TRUE(store_->deleteQuarantineEntry(2));
  // The second delete of the same id runs without error but removes nothing, and that counts as
  // false, like an id that never existed.
  EXPECT_FALSE(store_->deleteQuarantineEntry(2));
  EXPECT_FALSE(store_->deleteQuarantineEntry(77));
  // Ids are never given again.
  EXPECT_EQ(store_->addQuarantineEntry(entry(3, L"/c", "")), 3);

  // A delete that cannot run is no success either.
  {
    // The trigger is created over a separate connection, closed at the end of the block. From then
    // on each delete on the table aborts and leaves its row in place.
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER keep BEFORE DELETE ON quarantine2 BEGIN "
                "SELECT RAISE(ABORT, 'kept'); END;"));
  }
  EXPECT_FALSE(store_->deleteQuarantineEntry(3));
  EXPECT_EQ(store_->findQuarantineById(3).size(), 1u);
}

// Both sides of the path comparison fold the same letters, ASCII or not.
TEST_F(QuarantineIndexTest, PathLookupIgnoresCaseBeyondAscii) {
  // Called with a null locale, setlocale only reports the current one. The returned text may be
  // overwritten by the next setlocale call, so it is copied before the locale changes.
  const char* previous = setlocale(LC_ALL, nullptr);
  std::string restore = previous ? previous : "C";
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);

  store_->addQuarantineEntry(entry(1, L"/home/\u00c9MILE/\u00c4rger.EXE", ""));
  store_->addQuarantineEntry(entry(2, L"/home/\u00e9mile/\u00e4rger.exe", ""));
  store_->addQuarantineEntry(entry(3, L"/home/other.exe", ""));
  // Rows 1 and 2 both match the first three queries, so they need distinct dates for the expected
  // order {2, 1} to be fixed.
  spreadDates();
  struct Case {
    std::wstring query;
    std::vector<int32_t> expect;
  };
  // Case is folded but accents are not: the spelling with plain e and a finds nothing.
  const Case cases[] = {
      {L"/home/\u00e9mile/\u00e4rger.exe", {2, 1}},
      {L"/HOME/\u00c9MILE/\u00c4RGER.EXE", {2, 1}},
      {L"/Home/\u00c9mile/\u00e4rGer.exe", {2, 1}},
      {L"/HOME/OTHER.EXE", {3}},
      {L"/home/emile/arger.exe", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(store_->findQuarantineByLocation(c.query)), c.expect);
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  setlocale(LC_ALL, restore.c_str());
}

TEST_F(QuarantineIndexTest, RowsFromBeforeTheDigestColumn) {
  {
    // The insert names six columns and leaves out the digest, as a row written before that column
    // existed would have it. Such a row must still turn up in the digest look-up and must read
    // back with an empty digest.
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("INSERT INTO quarantine2 (filename, filesize, originalLocation, curname, "
                "quarantineDate, malwareName) VALUES ('old.exe', 5, '/old', 'o.qrn', 1, 'X')"));
  }
  QuarantineEntry found;
  EXPECT_TRUE(store_->findQuarantineBySha256(&found, ""));
  EXPECT_EQ(found.filename, L"old.exe");
  EXPECT_EQ(found.sha256, "");
}

// The values rewrite runs inside the statement mutex: an insert on another thread never gets the
// row id of a settings row.
TEST_F(QuarantineIndexTest, IdsStayRightWhileSettingsChange) {
  // SQLite keeps the last inserted row id per connection, not per table. If a settings write
  // slipped in between an insert here and the reading of its id, the returned number would belong
  // to the other table and break the sequence 1 to 200.
  constexpr int kCount = 200;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) store_->setInt("Busy.Value", i, true);
  });
  std::vector<int32_t> returned;
  for (int n = 1; n <= kCount; ++n) returned.push_back(store_->addQuarantineEntry(entry(n, L"/p", "")));
  // The writer uses store_, so it must have ended before the fixture takes the store down.
  writer.join();
  for (int n = 1; n <= kCount; ++n) EXPECT_EQ(returned[n - 1], n);
}

// Uses the base fixture, which does without the store that QuarantineIndexTest opens; the object
// under test is default-constructed and never opened.
TEST_F(SettingsFixture, QuarantineOperationsOnAClosedStore) {
  SettingsDatabase closed;
  QuarantineEntry record;
  record.filename = L"untouched";
  EXPECT_EQ(closed.addQuarantineEntry(QuarantineEntry{}), -1);
  EXPECT_FALSE(closed.deleteQuarantineEntry(1));
  // A closed store answers 0, the same as an empty index, so this value alone does not tell the
  // two apart.
  EXPECT_EQ(closed.lastQuarantineId(), 0);
  EXPECT_TRUE(closed.listQuarantine().empty());
  EXPECT_TRUE(closed.findQuarantineById(1).empty());
  EXPECT_TRUE(closed.findQuarantineByLocation(L"/a").empty());
  EXPECT_TRUE(closed.listQuarantineAfter(0, -1).empty());
  // Here a closed store does differ from a miss: an open one returns true when no row matches.
  EXPECT_FALSE(closed.findQuarantineBySha256(&record, ""));
  EXPECT_EQ(record.filename, L"untouched");
}
