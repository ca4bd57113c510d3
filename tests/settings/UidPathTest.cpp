// The uid path table.
#include "settings/support/SettingsFixture.h"

using settings_test::SettingsFixture;

TEST_F(SettingsFixture, UidPathsRoundTrip) {
  auto store = openStore();
  ASSERT_TRUE(store->isOpen());
  EXPECT_EQ(store->countUidPaths(), 0);
  EXPECT_TRUE(store->listUidPaths().empty());

  // The emoji is spelled as two surrogate units, and the path must come back as the same two units
  // for the later compare to hold.
  const std::wstring rocket = L"/home/\xD83D\xDE80/bin";
  store->addUidPath({1000, L"/home/a"});
  store->addUidPath({1000, L"/home/a"});  // no key: both rows stay
  store->addUidPaths({{0, L"/root"}, {1001, rocket}, {1000, L"/srv"}});
  store->addUidPaths({});
  // Two single rows plus three from the batch; the empty batch adds none.
  EXPECT_EQ(store->countUidPaths(), 5);

  auto rows = store->listUidPaths();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].uid, 1000);
  EXPECT_EQ(rows[0].path, L"/home/a");
  EXPECT_EQ(rows[1].path, L"/home/a");
  // Rows come back in insertion order, not sorted by uid.
  EXPECT_EQ(rows[2].uid, 0);
  EXPECT_EQ(rows[3].uid, 1001);
  EXPECT_EQ(rows[3].path, rocket);

  // Removes both duplicates and /srv, leaving two of five rows.
  store->deleteUidPath(1000);
  rows = store->listUidPaths();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, L"/root");
  EXPECT_EQ(rows[1].path, rocket);

  store->clearUidPaths();
  EXPECT_EQ(store->countUidPaths(), 0);

  // Never opened: writes are ignored and reads give zero or empty.
  SettingsDatabase closed;
  closed.addUidPath({1, L"/x"});
  closed.addUidPaths({{1, L"/x"}});
  closed.deleteUidPath(1);
  closed.clearUidPaths();
  EXPECT_EQ(closed.countUidPaths(), 0);
  EXPECT_TRUE(closed.listUidPaths().empty());
}
