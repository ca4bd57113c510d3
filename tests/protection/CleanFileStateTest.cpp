/*
 * Checks the memory of files answered as clean, which is keyed by device and inode and compared by
 * size and both time stamps. The table test adds one file and looks it up again with one fact
 * altered per case; the other test covers removal, clearing and the limit.
 */
#include "protection/CleanFileState.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The defaults are the facts of the remembered file, so a case spells out arguments only as far as
// the one that differs.
OpenedFileFacts facts(dev_t device, ino_t inode, off_t size = 10, int64_t modified = 100, int64_t changed = 200) {
  OpenedFileFacts file;
  file.device = device;
  file.inode = inode;
  file.size = size;
  file.modifiedNs = modified;
  file.changedNs = changed;
  return file;
}

struct CleanCase {
  const char* name;
  // What the file looks like when it is opened again after being answered allow as facts(1, 7).
  OpenedFileFacts opened;
  bool held;
};

const CleanCase kCleanCases[] = {
    {"Unchanged", facts(1, 7), true},
    {"Grown", facts(1, 7, 11), false},
    {"Truncated", facts(1, 7, 0), false},
    {"WrittenInPlaceSameSize", facts(1, 7, 10, 101), false},
    {"ChangedOneNanosecondLater", facts(1, 7, 10, 100, 201), false},
    {"SameInodeOtherFileSystem", facts(2, 7), false},
    {"OtherInodeSameFacts", facts(1, 8), false},
};

class CleanFileStateTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanFileStateTest, HeldOnlyWhileTheSameFileIsUnchanged) {
  CleanFileState state;
  state.add(facts(1, 7));
  // For a changed file this lookup must also drop the entry, since nothing else touches state
  // before the old facts are tried below.
  EXPECT_EQ(state.holds(GetParam().opened), GetParam().held);
  // A changed file is forgotten: even its old facts no longer count.
  if (!GetParam().held && GetParam().opened.sameFile(facts(1, 7))) {
    EXPECT_FALSE(state.holds(facts(1, 7)));
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, CleanFileStateTest, ::testing::ValuesIn(kCleanCases),
                         [](const ::testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

TEST(CleanFileStateLimitTest, RemovedClearedAndEmptiedPastTheLimit) {
  CleanFileState state;
  state.add(facts(1, 1));
  state.add(facts(1, 2));
  state.remove(1, 1);
  EXPECT_FALSE(state.holds(facts(1, 1)));
  EXPECT_TRUE(state.holds(facts(1, 2)));
  state.clear();
  EXPECT_FALSE(state.holds(facts(1, 2)));

  // state is empty after clear(), so these distinct inodes fill it exactly to the limit without
  // passing it.
  for (ino_t inode = 0; inode < CleanFileState::kLimit; ++inode) ASSERT_TRUE(state.add(facts(3, inode)));
  // A file already held is only brought up to date.
  EXPECT_TRUE(state.add(facts(3, 5, 99)));
  EXPECT_EQ(state.size(), CleanFileState::kLimit);
  // One file too many empties the whole table first, which the false result tells the caller; only
  // the new file is left, hence the size of 1.
  EXPECT_FALSE(state.add(facts(4, 1)));
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(state.holds(facts(4, 1)));
}

}  // namespace
