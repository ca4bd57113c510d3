/*
 * Pins down the layout of the feature row and the bounds checks on writing it. The first test adds
 * up the region sizes in table order and compares each running sum with a fixed start, so a moved,
 * resized or extra group fails. The other two put a FeatureArray window over part of a plain row
 * and test its two guards: writes outside the region throw at once, and checkFilled throws later
 * if too few values were added.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "heuristics/FeatureRegistry.h"
#include "heuristics/PeFeatureExtractor.h"

namespace {

using Kestrival::FeatureArray;
using Kestrival::FeatureRegistry;

TEST(FeatureRegistryTest, GroupsSitAtTheirFixedPositionsAndTheTableIsFilledOnce) {
  struct Expected {
    const char* name;
    int size;
    int start;
  };
  const std::vector<Expected> expected = {
      {"BasicBaseRelocationTable", 18, 0},
      {"BasicBoundImportDirectory", 3, 18},
      {"BasicExportTable", 4, 21},
      {"BasicImportTable", 9, 25},
      {"BasicPE", 78, 34},
      {"BasicPESections", 338, 112},
      {"BasicResourceTable", 184, 450},
      {"BasicTLSTable", 4, 634},
      {"commercialPackers", 1, 638},
      {"Entropy", 4, 639},
      {"entryPointSignatures", 48, 643},
      {"Dissassemble", 1000, 691},
      {"imageBase", 1, 1691},
      {"loadFlags", 1, 1692},
      {"numberOfRVAAndSizes", 1, 1693},
      {"specialImports", 37, 1694},
      {"suspiciousSections", 16, 1731},
      {"TLS", 3, 1747},
  };
  // Each round reads the whole table again, so a table that appended its groups on every access
  // would fail the size check in round two.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(FeatureRegistry::entries().size(), expected.size());
    int start = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& entry = FeatureRegistry::entry(static_cast<int>(i));
      EXPECT_EQ(FeatureRegistry::nameOf(static_cast<int>(i)), expected[i].name);
      EXPECT_EQ(entry.regionSize, expected[i].size) << expected[i].name;
      // start is the sum of the sizes before this entry; BasicExportTable, for instance, must
      // begin at 18 + 3 = 21.
      EXPECT_EQ(start, expected[i].start) << expected[i].name;
      EXPECT_NE(entry.extract, nullptr);
      start += entry.regionSize;
    }
    EXPECT_EQ(start, 1750);
  }
  EXPECT_EQ(PeFeatureExtractor().featureCount(), 1750);
}

TEST(FeatureRegistryTest, WindowRefusesEveryWriteOutsideItsRegion) {
  std::vector<std::int64_t> row(10, 0);
  FeatureArray window(row, 3, 4);
  // The window covers row[3] to row[6], so the four values land there and a fifth add has no place
  // left.
  for (int i = 0; i < 4; ++i) window.add(i + 1);
  EXPECT_THROW(window.add(99), FeatureArray::OutOfRegionException);
  EXPECT_EQ(window.cursor, 4);
  EXPECT_THROW(window.set(4, 99), FeatureArray::OutOfRegionException);
  EXPECT_THROW(window.set(-1, 99), FeatureArray::OutOfRegionException);
  // set counts from the start of the window and leaves the cursor alone: index 3 is row[6], whose
  // 4 becomes 42.
  window.set(3, 42);
  EXPECT_EQ(window.cursor, 4);
  EXPECT_EQ(row, (std::vector<std::int64_t>{0, 0, 0, 1, 2, 3, 42, 0, 0, 0}));
  EXPECT_NO_THROW(window.checkFilled());
  EXPECT_STREQ(FeatureArray::OutOfRegionException().what(), "Out of FeatureArray bound.");
}

TEST(FeatureRegistryTest, RegionLeftShortFailsTheCheckWithItsCounts) {
  struct Case {
    int added;
    const char* message;
  };
  for (const Case& c : {Case{0, "Not all 4 features were filled: Only 0 was added"},
                        Case{3, "Not all 4 features were filled: Only 3 was added"}}) {
    std::vector<std::int64_t> row(4, 0);
    FeatureArray window(row, 0, 4);
    window.set(0, 7);  // a set value does not count as added
    for (int i = 0; i < c.added; ++i) window.add(1);
    try {
      window.checkFilled();
      ADD_FAILURE() << "no exception for " << c.added;
    } catch (const Kestrival::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The two exception types are unrelated: a handler for one does not catch the other.
  static_assert(!std::is_base_of_v<Kestrival::Exception, FeatureArray::OutOfRegionException>);
  static_assert(!std::is_base_of_v<FeatureArray::OutOfRegionException, Kestrival::Exception>);
}

}  // namespace
