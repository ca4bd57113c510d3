// The value cache over table `configs2`, its rewrite, and the policy pass with parent values
// and locks.
#include "settings/support/SettingsFixture.h"

#include "settings/ServiceHooks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

int g_rewrites = 0;
void countRewrites(const char* step) {
  // Compares the text of the step; comparing the pointers would depend on where the literals are
  // placed.
  if (std::string_view(step) == "configs2 end") ++g_rewrites;
}

// Holds the first rewrite that reaches its inserts until released (or five seconds passed).
std::promise<void>* g_inRewrite = nullptr;
// Kept at file scope because the hook is a plain function pointer and cannot capture a test's
// local variables.
std::shared_future<void> g_release;
void holdFirstRewrite(const char* step) {
  if (std::string_view(step) != "configs2 delete" || g_inRewrite == nullptr) return;
  // Clears the pointer before signalling, so later rewrites return early above. A second set_value
  // on the same promise would throw.
  std::exchange(g_inRewrite, nullptr)->set_value();
  // The time limit lets the writer go on if the test never releases it.
  g_release.wait_for(std::chrono::seconds(5));
}

}  // namespace

class SettingsValuesTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
    // Reset and hooked only after the store is open, so the write steps of the opening itself are
    // not counted.
    g_rewrites = 0;
    SettingsDatabase::writeStepHook = countRewrites;
  }
  // The hook is static and would otherwise stay set for later tests. store_ is destroyed after
  // this, so a save made while it closes no longer reaches the hook.
  void TearDown() override { SettingsDatabase::writeStepHook = nullptr; }

  // What the table holds, as "name|type|valueInt|valueText" in name order.
  std::vector<std::string> tableRows() {
    RawDatabase db(path_, "crypto");
    // Ordering by rowid within a name keeps the result stable if a name occurs twice.
    return db.rows("SELECT name, type, valueInt, valueText FROM configs2 ORDER BY name, rowid");
  }

  // Tests reset this to close the store before they open the same file again.
  std::unique_ptr<SettingsDatabase> store_;
};

TEST_F(SettingsValuesTest, ChangedValuesSurviveARestart) {
  store_->setInt("Scan.ScanCompressedDepth", 9, true);
  store_->setText("Telvo.URL", L"https://c\u00e9loud.example/\u4e2d", true);
  store_->setString("MDR.Token", "t\xc3\xb6ken", true);
  store_->setInt("private.DC_finishTime", -1, true);
  store_->setString("Emoji", "\xf0\x9f\x98\x80", true);  // a surrogate pair in the wide text
  // Closing first makes the next store take its values from the file, not from this one's cache.
  store_.reset();

  auto again = openStore();
  ASSERT_TRUE(again->isOpen());
  // This has to come before the getInt calls: reading a text loads the cache, while getInt on a
  // store not yet loaded gives its default.
  EXPECT_EQ(again->getText("Telvo.URL", L""), L"https://c\u00e9loud.example/\u4e2d");
  EXPECT_EQ(again->getInt("Scan.ScanCompressedDepth", 0), 9);
  EXPECT_EQ(again->getString("MDR.Token", ""), "t\xc3\xb6ken");
  EXPECT_EQ(again->getInt("private.DC_finishTime", 0), -1);
  // The wide form holds the character as two units, D83D and DE00, and the narrow form as one
  // UTF-8 sequence of four bytes.
  EXPECT_EQ(again->getText("Emoji", L""), (std::wstring{0xD83D, 0xDE00}));
  EXPECT_EQ(again->getString("Emoji", ""), "\xf0\x9f\x98\x80");
}

TEST_F(SettingsValuesTest, GetIntDoesNotLoadButGetTextDoes) {
  store_->setInt("Stored.Number", 5, true);
  store_.reset();
  auto again = openStore();
  // The table holds 5, but nothing has loaded the cache yet, so the caller's default of 77 comes
  // back.
  EXPECT_EQ(again->getInt("Stored.Number", 77), 77);
  // Loads the table. The entry now exists and is a number, whose text is empty, so the result is
  // the empty text and not the default.
  EXPECT_EQ(again->getText("Stored.Number", L"x"), L"");
  EXPECT_EQ(again->getInt("Stored.Number", 77), 5);
}

TEST_F(SettingsValuesTest, SetRuleWritesOnlyRealChanges) {
  struct Case {
    const char* what;
    std::function<void(SettingsDatabase&)> action;
    int rewrites;
  };
  // The cases run in order on the same store. Setting 0 over T changes nothing because a text
  // entry already carries the number 0, so T stays a text. A new name is stored even without
  // overwrite and even when its value is 0.
  const Case cases[] = {
      {"equal number, overwrite", [](SettingsDatabase& s) { s.setInt("N", 1, true); }, 0},
      {"other number, no overwrite", [](SettingsDatabase& s) { s.setInt("N", 2, false); }, 0},
      {"text over number, no overwrite", [](SettingsDatabase& s) { s.setText("N", L"t", false); }, 0},
      // An empty text equals the empty text of a number entry: it stays a number.
      {"empty text over number", [](SettingsDatabase& s) { s.setText("N", L"", true); }, 0},
      {"0 over text", [](SettingsDatabase& s) { s.setInt("T", 0, true); }, 0},
      {"other number, overwrite", [](SettingsDatabase& s) { s.setInt("N", 3, true); }, 1},
      {"new name, no overwrite", [](SettingsDatabase& s) { s.setInt("New", 0, false); }, 1},
  };
  // Seeds N and T before counting starts; each case then sets the counter back to 0.
  store_->setInt("N", 1, true);
  store_->setText("T", L"text", true);
  for (const Case& c : cases) {
    g_rewrites = 0;
    c.action(*store_);
    EXPECT_EQ(g_rewrites, c.rewrites) << c.what;
  }
  // Entries come back in name order: N, New, T.
  auto entries = store_->listEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "N");
  EXPECT_EQ(entries[0].type, 1);
  EXPECT_EQ(entries[0].valueInt, 3);
  EXPECT_EQ(entries[1].name, "New");
  EXPECT_EQ(entries[2].name, "T");
  EXPECT_EQ(entries[2].type, 2);
  EXPECT_EQ(entries[2].valueText, L"text");
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"N|1|3|", "New|1|0|", "T|2|0|text"}));
}

TEST_F(SettingsValuesTest, DuplicateRowsLoadAsTheLaterOne) {
  store_.reset();
  {
    RawDatabase db(path_, "crypto");
    // The table accepts two rows with one name. They are inserted while the store is closed, so
    // its cache cannot overwrite them.
    ASSERT_TRUE(
        db.exec("INSERT INTO configs2 VALUES('Dup', 1, 1, '');"
                "INSERT INTO configs2 VALUES('Dup', 2, 0, 'second');"));
  }
  auto again = openStore();
  EXPECT_EQ(again->getText("Dup", L""), L"second");
  // Any change rewrites the whole table from the cache, which holds one entry for each name, so
  // the earlier duplicate row disappears.
  again->setInt("Other", 1, true);
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"Dup|2|0|second", "Other|1|1|"}));
}

// A rewrite that fails half-way must leave the table as it was and keep the change pending,
// rather than commit a table that lost rows.
TEST_F(SettingsValuesTest, FailedRewriteIsRolledBackAndRetried) {
  // The refused name sorts between these two, so a rewrite in name order has already inserted
  // A.First when it fails.
  store_->setInt("A.First", 1, true);
  store_->setInt("C.Third", 3, true);
  {
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON configs2 WHEN NEW.name = "
                "'B.Refused' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  testing::internal::CaptureStderr();
  store_->setInt("B.Refused", 2, true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | ### sqlite errcode=19"), std::string::npos) << log;
  // The rewrite had removed the old rows before its inserts, so only a rollback can bring both
  // back.
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"A.First|1|1|", "C.Third|1|3|"}));
  // The cache keeps the new value although the table refused it.
  EXPECT_EQ(store_->getInt("B.Refused", 0), 2);

  {
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
  }
  // Dropping the trigger does not retry by itself. This change starts the next rewrite, which
  // takes the whole cache and so carries B.Refused along.
  store_->setInt("D.Fourth", 4, true);
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"A.First|1|1|", "B.Refused|1|2|", "C.Third|1|3|", "D.Fourth|1|4|"}));
}

// A rewrite writes the table from a copy: the scan threads, which read settings for every file,
// do not wait for the disk, and a second change waits for the first rewrite, then writes both.
TEST_F(SettingsValuesTest, ReadersDoNotWaitForARewrite) {
  store_->setString("A.Before", "one", true);
  std::promise<void> inRewrite;
  std::promise<void> release;
  // The promise and the future must be in place before the hook is swapped in and the writer
  // starts. A.Before was written earlier, so its rewrite is not the one held.
  g_inRewrite = &inRewrite;
  g_release = release.get_future().share();
  SettingsDatabase::writeStepHook = holdFirstRewrite;
  std::thread writer([&] { store_->setInt("B.Slow", 2, true); });
  // Once this is ready, the writer is stopped between deleting the old rows and inserting the new
  // ones, the moment at which the readers are tested.
  ASSERT_EQ(inRewrite.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // launch::async forces a thread of its own; a deferred call would run only at get(), and
  // wait_for could never report it ready.
  auto read = std::async(std::launch::async, [&] {
    return std::to_string(store_->getInt("B.Slow", 0)) + "," + store_->getString("A.Before", "?");
  });
  // Two seconds is shorter than the five for which the hook holds the writer, so a reader that
  // waits for the rewrite shows up as false here.
  const bool readWhileWriting = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Started before the release, so that it can meet the held rewrite. The final table must hold
  // C.Later whether or not it got that far.
  std::thread second([&] { store_->setInt("C.Later", 3, true); });
  release.set_value();
  writer.join();
  second.join();
  EXPECT_TRUE(readWhileWriting);
  // The reader already sees 2 for B.Slow, so a new value is visible in the cache before its
  // rewrite has finished.
  EXPECT_EQ(read.get(), "2,one");
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"A.Before|2|0|one", "B.Slow|1|2|", "C.Later|1|3|"}));
}

// Rewrites from many threads reach the table in the order of the copies they write: the
// table holds every thread's last value without waiting for the teardown's save.
TEST_F(SettingsValuesTest, ConcurrentRewritesLeaveTheLatestValues) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each step is a real change, the first because the name is new, so every call needs a
      // rewrite. The value left at the end is 60.
      for (int i = 0; i <= 60; ++i) store_->setInt("Writer." + std::to_string(t), i, true);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tableRows(),
            (std::vector<std::string>{"Writer.0|1|60|", "Writer.1|1|60|", "Writer.2|1|60|", "Writer.3|1|60|"}));
}

TEST_F(SettingsValuesTest, DroppedLocksReachTheTableWithTheNextChange) {
  store_->setInt("Scan__Lock", 1, true);
  store_->setInt("Scan.A", 1, true);
  // Drops the locks from the cache alone; the table still lists Scan__Lock below.
  EXPECT_TRUE(store_->dropLockKeys());
  EXPECT_FALSE(store_->hasKey("Scan__Lock"));
  store_->applyEntries({{"Scan.A", 1, 1, L""}});  // changes nothing
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"Scan.A|1|1|", "Scan__Lock|1|1|"}));
  // Scan.A goes from 1 to 2, which brings on the rewrite that also carries out the earlier drop.
  // The entry of type 3 is passed over, as it is neither a number (1) nor a text (2).
  store_->applyEntries({{"Scan.A", 1, 2, L""}, {"Skipped", 3, 9, L""}, {"Scan.T", 2, 0, L"x"}});
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"Scan.A|1|2|", "Scan.T|2|0|x"}));
}

TEST_F(SettingsValuesTest, CacheOnlyHelpers) {
  store_->setInt("X", 1, true);
  store_->setText("X__Parent", L"from policy", true);
  // Copies the parent's type as well as its value: X becomes a text, so getInt gives 0 rather than
  // the default of -1.
  EXPECT_TRUE(store_->restoreFromParent("X"));
  EXPECT_FALSE(store_->restoreFromParent("Y"));
  EXPECT_EQ(store_->getText("X", L""), L"from policy");
  EXPECT_EQ(store_->getInt("X", -1), 0);
  EXPECT_TRUE(store_->removeKey("X__Parent"));
  EXPECT_FALSE(store_->removeKey("X__Parent"));
  // Restoring and removing touched only the cache, so the table keeps its old rows until save().
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"X|1|1|", "X__Parent|2|0|from policy"}));
  store_->save();
  EXPECT_EQ(tableRows(), (std::vector<std::string>{"X|2|0|from policy"}));
}

TEST_F(SettingsValuesTest, BinaryAndJsonValues) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
  store_->setBinary("Bin", bytes, 4);
  EXPECT_EQ(store_->getString("Bin", ""), "00AB7FFF");
  // The explicit length is needed because the first byte is zero and would end a plain string
  // literal at once.
  EXPECT_EQ(store_->getBinary("Bin"), std::string("\x00\xAB\x7F\xFF", 4));
  unsigned char small[3] = {1, 2, 3};
  // Three bytes of room for a value of four: the call returns 0 and writes nothing, not even the
  // part that would fit.
  EXPECT_EQ(store_->getBinaryInto("Bin", small, 3), 0);
  EXPECT_EQ(small[0], 1);
  unsigned char room[4] = {};
  EXPECT_EQ(store_->getBinaryInto("Bin", room, 4), 4);
  EXPECT_EQ(room[1], 0xAB);
  store_->setString("Odd", "abc", true);
  // Three hex digits do not make whole bytes, so the result is empty instead of a shortened value.
  EXPECT_EQ(store_->getBinary("Odd"), "");
  store_->setString("Lower", "ab0f", true);
  EXPECT_EQ(store_->getBinary("Lower"), "\xAB\x0F");

  store_->setString("Arr", "[1,2]", true);
  store_->setString("Obj", "{\"a\":1}", true);
  store_->setString("Bad", "{not json", true);
  EXPECT_EQ(store_->getJsonArray("Arr").size(), 2u);
  // A value of the wrong shape still gives the kind of container asked for, so callers can use the
  // result without checking its type first.
  EXPECT_TRUE(store_->getJsonArray("Obj").is_array());
  EXPECT_EQ(store_->getJsonObject("Obj")["a"], 1);
  EXPECT_TRUE(store_->getJsonObject("Bad").is_object());
  EXPECT_TRUE(store_->getJsonObject("Missing").empty());
}

// ---- The policy pass. ----

struct PolicyCase {
  // Becomes part of the test name, so it may hold only letters and digits.
  const char* name;
  std::vector<ConfigEntry> before;
  bool guardPresent;
  // Checked twice, after the pass and again after a restart; expectText is checked only before the
  // restart.
  std::vector<std::pair<std::string, int32_t>> expectInt;
  std::vector<std::pair<std::string, std::wstring>> expectText;
};

class ParentPolicyTest : public SettingsFixture, public testing::WithParamInterface<PolicyCase> {};

TEST_P(ParentPolicyTest, LockedSettingsTakeTheirParentValue) {
  const PolicyCase& c = GetParam();
  auto store = openStore();
  ASSERT_TRUE(store->isOpen());
  store->applyEntries(c.before);
  // A process-wide flag, set only around the pass so that it cannot affect later cases.
  accessGuardChosen = c.guardPresent;
  // With an empty name the pass covers all settings.
  applyParentPolicy(*store, "");
  accessGuardChosen = false;
  // The default of -999 is not an expected value in any case, so a missing key cannot pass as a
  // match.
  for (const auto& [key, value] : c.expectInt) EXPECT_EQ(store->getInt(key, -999), value) << key;
  for (const auto& [key, value] : c.expectText) EXPECT_EQ(store->getText(key, L"<missing>"), value) << key;

  // The table follows the cache.
  store.reset();
  auto again = openStore();
  again->getText("", L"");  // loads the cache
  for (const auto& [key, value] : c.expectInt) EXPECT_EQ(again->getInt(key, -999), value) << key << " after restart";
}

namespace {

// An entry carries both values whatever its type: a number has an empty text, and a text has the
// number 0.
ConfigEntry number(const char* name, int32_t value) { return ConfigEntry{name, 1, value, L""}; }
ConfigEntry text(const char* name, const wchar_t* value) { return ConfigEntry{name, 2, 0, value}; }

}  // namespace

// Each case seeds entries, runs the pass once and lists what must hold. CC.AutoPilot ends as 0
// where Scan.A.B, with its own lock at 0, holds 3 against a parent value of 4, and as 1 where
// Scan.A equals its parent value of 3. In the last case K takes 2 from K__Parent, while K__Parent
// keeps its 2 although K__Parent__Parent holds 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentPolicyTest,
    testing::Values(
        PolicyCase{"NoEntriesMeansAutoPilot", {}, true, {{"CC.AutoPilot", 1}}, {}},
        // The nearest lock decides: Scan.A.B has its own lock (0), Scan.C falls under Scan__Lock.
        PolicyCase{"NearestLockWins",
                   {number("Scan__Lock", 1), number("Scan.A.B__Lock", 0), number("Scan.A.B", 3),
                    number("Scan.A.B__Parent", 4), number("Scan.C", 3), number("Scan.C__Parent", 8)},
                   true,
                   {{"Scan.C", 8}, {"Scan.A.B", 3}, {"CC.AutoPilot", 0}, {"Scan__Lock", 1}, {"Scan.A.B__Lock", 0}},
                   {}},
        PolicyCase{"UnlockedFollowingPolicyKeepsAutoPilot",
                   {number("Scan.A", 3), number("Scan.A__Parent", 3), text("Web.T", L"x"), text("Web.T__Parent", L"x")},
                   true,
                   {{"CC.AutoPilot", 1}, {"Scan.A", 3}},
                   {}},
        PolicyCase{"LockedTextTakesParentText",
                   {number("EDR__Lock", 1), text("EDR.Rules", L"mine"), text("EDR.Rules__Parent", L"policy")},
                   true,
                   {{"CC.AutoPilot", 1}},
                   {{"EDR.Rules", L"policy"}}},
        // A lock value of 5 is written back as 1, but only for a setting with a parent value.
        PolicyCase{"LockValueNormalisedWithParent",
                   {number("A__Lock", 5), number("A.X", 1), number("A.X__Parent", 1)},
                   true,
                   {{"A__Lock", 1}},
                   {}},
        PolicyCase{"LockValueKeptWithoutParent", {number("A__Lock", 5), number("A.X", 1)}, true, {{"A__Lock", 5}}, {}},
        PolicyCase{
            "NoGuardSwitchesOnAccessOff", {number("SG.Active", 1)}, false, {{"SG.Active", 0}, {"CC.AutoPilot", 1}}, {}},
        PolicyCase{"GuardKeepsOnAccess", {number("SG.Active", 1)}, true, {{"SG.Active", 1}}, {}},
        // Companions are never targets themselves.
        PolicyCase{"CompanionsAreNotTargets",
                   {number("K__Lock", 1), number("K__Parent__Parent", 9), number("K__Parent", 2), number("K", 1)},
                   true,
                   {{"K", 2}, {"K__Parent", 2}},
                   {}}),
    [](const testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsFixture, PolicyPassIgnoresCompanionNames) {
  auto store = openStore();
  store->applyEntries({number("Z__Lock", 1), number("Z", 1), number("Z__Parent", 2)});
  // Z is locked and its parent value is 2, so a pass over Z would change it. Given the companion's
  // name, the pass leaves Z at 1 and does not create CC.AutoPilot, whose default of -1 comes back.
  applyParentPolicy(*store, "Z__Lock");
  EXPECT_EQ(store->getInt("Z", 0), 1);
  EXPECT_EQ(store->getInt("CC.AutoPilot", -1), -1);
}

// Readers and writers on several threads: every read sees a complete value, and the table ends
// with every write.
TEST_F(SettingsFixture, ConcurrentReadersAndWriters) {
  auto store = openStore();
  ASSERT_TRUE(store->isOpen());
  store->setInt("Shared", 0, true);
  // Atomic because all four threads may set it; the result is checked once, after they have been
  // joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->setInt("Writer." + std::to_string(t), i, true);
        // Shared was set to 0 before the threads started, so -1 would mean that a reader found the
        // key missing during another thread's write.
        int32_t v = store->getInt("Shared", -1);
        if (v < 0) bad = true;
        // The key was written just above as a number, so its text must be empty; "?" would mean
        // that the thread cannot see its own write.
        if (store->getText("Writer." + std::to_string(t), L"?") != L"") bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  store.reset();
  auto again = openStore();
  // The text loop must stay ahead of the number loop: getText loads the cache of the reopened
  // store, and without it getInt would give -1 instead of 49, the last value of each writer.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(again->getText("Writer." + std::to_string(t), L"?"), L"") << t;
  for (int t = 0; t < 4; ++t) EXPECT_EQ(again->getInt("Writer." + std::to_string(t), -1), 49) << t;
}
