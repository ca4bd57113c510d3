// The resource-tree group: counts per depth and per type on small trees, and the walk's bounds on
// trees built deep, wide, looping back on themselves or cut short.
#include <gtest/gtest.h>

#include "parsers/support/PeDirectoryImage.h"
#include "heuristics/support/PeGroupValues.h"

namespace {

using Values = std::vector<std::int64_t>;

constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint32_t kNamed = 0x80000000u;

// Writes a resource tree; every offset is relative to the start of the tree.
class ResourceTree {
 public:
  // A directory header with room for its entries, which entry() fills.
  std::uint32_t directory(std::uint16_t named, std::uint16_t ids, std::uint32_t characteristics = 0) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    put(characteristics);
    put(0);
    put(0x00020001);  // versions 1.2
    put(static_cast<std::uint32_t>(named) | static_cast<std::uint32_t>(ids) << 16);
    bytes_.resize(bytes_.size() + 8u * (named + ids), 0);
    return at;
  }
  void entry(std::uint32_t dir, std::uint32_t i, std::uint32_t nameOrId, std::uint32_t offset) {
    set(dir + 16 + 8 * i, nameOrId);
    set(dir + 20 + 8 * i, offset);
  }
  std::uint32_t data(std::uint32_t size, std::uint32_t reserved = 0) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    put(0x1000);
    put(size);
    put(0);
    put(reserved);
    return at;
  }
  // Installs the tree as the resource directory; size 0 means the tree's own size.
  std::vector<std::uint8_t> image(std::uint32_t size = 0) const {
    PeDirectoryImage built(false);
    built.directory(2, built.put(bytes_), size ? size : static_cast<std::uint32_t>(bytes_.size()));
    return built.build();
  }

 private:
  void put(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void set(std::uint32_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t> bytes_;
};

// Positions of the values in the group's region.
enum DepthCounter { kDeclared, kIds, kNamedEntries, kLeaves, kDataSize, kBadSub, kBadData, kFlagged, kReserved };
enum TypeCounter { kTypeLeaves, kTypeNamed, kTypeIds, kTypeDataSize, kTypeBad, kReservedByDepth };
constexpr std::size_t kMaxDepthAt = 3;
std::size_t at(int depth, DepthCounter c) { return 4 + 9 * static_cast<std::size_t>(depth) + c; }
std::size_t at(TypeCounter c, int type) { return 40 + 6 * static_cast<std::size_t>(type - 1) + c; }

Values resources(const std::vector<std::uint8_t>& image) { return AttachedImage(image).group("BasicResourceTable"); }

// The values an expectation leaves at zero must be zero.
void expectOnly(const Values& got, std::vector<std::pair<std::size_t, std::int64_t>> expected) {
  ASSERT_EQ(got.size(), 184u);
  Values want(184, 0);
  for (const auto& [i, v] : expected) want[i] = v;
  for (std::size_t i = 0; i < 184; ++i) EXPECT_EQ(got[i], want[i]) << "value " << i;
}

// One type (ID 3) holding two name subdirectories with one language leaf each.
ResourceTree typeWithTwoNames(std::uint32_t firstReserved) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 1);
  const std::uint32_t type = t.directory(2, 0);
  const std::uint32_t first = t.directory(0, 1);
  const std::uint32_t second = t.directory(0, 1);
  t.entry(root, 0, 3, kSubdirectory | type);
  t.entry(type, 0, kNamed | 0, kSubdirectory | first);
  t.entry(type, 1, kNamed | 0, kSubdirectory | second);
  t.entry(first, 0, 0x409, t.data(100, firstReserved));
  t.entry(second, 0, 0x409, t.data(50));
  return t;
}

TEST(PeResourceFeaturesTest, OnlyTheFirstNameOfATypeCountsForTheType) {
  expectOnly(resources(typeWithTwoNames(0).image()), {{1, 1},
                                                      {2, 2},
                                                      {kMaxDepthAt, 2},
                                                      {at(0, kDeclared), 1},
                                                      {at(0, kIds), 1},
                                                      {at(1, kDeclared), 2},
                                                      {at(1, kNamedEntries), 2},
                                                      {at(2, kDeclared), 2},
                                                      {at(2, kIds), 2},
                                                      {at(2, kLeaves), 2},
                                                      {at(2, kDataSize), 150},
                                                      {at(kTypeLeaves, 3), 1},
                                                      {at(kTypeIds, 3), 1},
                                                      {at(kTypeDataSize, 3), 100}});
}

// A reserved leaf counts in the sixth value of the type group numbered by its depth + 1, not by
// its type.
TEST(PeResourceFeaturesTest, ReservedLeavesAreCountedByDepth) {
  expectOnly(resources(typeWithTwoNames(7).image()), {{1, 1},
                                                      {2, 2},
                                                      {kMaxDepthAt, 2},
                                                      {at(0, kDeclared), 1},
                                                      {at(0, kIds), 1},
                                                      {at(1, kDeclared), 2},
                                                      {at(1, kNamedEntries), 2},
                                                      {at(2, kDeclared), 2},
                                                      {at(2, kIds), 2},
                                                      {at(2, kLeaves), 2},
                                                      {at(2, kDataSize), 50},
                                                      {at(2, kReserved), 1},
                                                      {at(kTypeLeaves, 3), 1},
                                                      {at(kTypeIds, 3), 1},
                                                      {at(kReservedByDepth, 3), 1}});
}

TEST(PeResourceFeaturesTest, FlaggedRootIsNeitherCountedNorWalked) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 2, 0x1234);
  t.entry(root, 0, 3, t.data(10));
  t.entry(root, 1, 4, t.data(10));
  expectOnly(resources(t.image()), {{0, 0x1234}, {1, 1}, {2, 2}, {at(0, kFlagged), 1}});
}

TEST(PeResourceFeaturesTest, BadEntriesAndWrappingSizes) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 4);
  const std::uint32_t icons = t.directory(1, 2);
  t.entry(root, 0, 0x7FFF, kSubdirectory | 0x7FFFFFF0);  // subdirectory outside the tree
  t.entry(root, 1, 0x7FFF, 0x7FFFFFF0);                  // data entry outside the tree
  t.entry(root, 2, 0x7FFF, t.data(0x80000000u));
  t.entry(root, 3, 3, kSubdirectory | icons);
  t.entry(icons, 0, kNamed | 0, 0x7FFFFFF0);
  t.entry(icons, 1, 1, t.data(0xFFFFFFFFu));
  t.entry(icons, 2, 2, t.data(1));  // wraps to 0
  expectOnly(resources(t.image()), {{1, 1},
                                    {2, 2},
                                    {kMaxDepthAt, 1},
                                    {at(0, kDeclared), 4},
                                    {at(0, kIds), 4},
                                    {at(0, kLeaves), 2},
                                    {at(0, kDataSize), INT32_MIN},
                                    {at(0, kBadSub), 1},
                                    {at(0, kBadData), 1},
                                    {at(1, kDeclared), 3},
                                    {at(1, kIds), 2},
                                    {at(1, kNamedEntries), 1},
                                    {at(1, kLeaves), 3},
                                    {at(1, kDataSize), 0},
                                    {at(1, kBadData), 1},
                                    {at(kTypeLeaves, 3), 3},
                                    {at(kTypeNamed, 3), 1},
                                    {at(kTypeIds, 3), 2},
                                    {at(kTypeDataSize, 3), 0},
                                    {at(kTypeBad, 3), 1}});
}

TEST(PeResourceFeaturesTest, WideTreeStopsAfter2000Entries) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 3000);
  const std::uint32_t leaf = t.data(1);
  for (std::uint32_t i = 0; i < 3000; ++i) t.entry(root, i, 1000 + i, leaf);
  expectOnly(resources(t.image()), {{1, 1},
                                    {2, 2},
                                    {at(0, kDeclared), 3000},
                                    {at(0, kIds), 3000},
                                    {at(0, kLeaves), 2000},
                                    {at(0, kDataSize), 2000}});
}

TEST(PeResourceFeaturesTest, DeepTreeStopsAtDepthThree) {
  ResourceTree t;
  std::uint32_t dirs[6];
  for (std::uint32_t& d : dirs) d = t.directory(0, 1);
  for (int i = 0; i < 5; ++i) t.entry(dirs[i], 0, 5, kSubdirectory | dirs[i + 1]);
  t.entry(dirs[5], 0, 0x409, t.data(8));
  std::vector<std::pair<std::size_t, std::int64_t>> expected = {{1, 1}, {2, 2}, {kMaxDepthAt, 3}};
  for (int d = 0; d <= 3; ++d) expected.insert(expected.end(), {{at(d, kDeclared), 1}, {at(d, kIds), 1}});
  expectOnly(resources(t.image()), expected);
}

// A root whose twenty entries all lead back to the root: the walk goes four levels down and
// takes 2000 entries in all (counted by hand from the order the walk takes them).
TEST(PeResourceFeaturesTest, SelfReferencingTreeStaysWithinTheLimits) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 20);
  for (std::uint32_t i = 0; i < 20; ++i) t.entry(root, i, 3, kSubdirectory | root);
  // Entries cost 1 at depth 3, 21 at depth 2 and 421 at depth 1: the first root entry enters one
  // depth-1 directory, which walks four entries fully and 1 + 14 × 21 + 1 + 19 of the fifth.
  expectOnly(resources(t.image()), {{1, 1},
                                    {2, 2},
                                    {kMaxDepthAt, 3},
                                    {at(0, kDeclared), 20},
                                    {at(0, kIds), 20},
                                    {at(1, kDeclared), 20},
                                    {at(1, kIds), 20},
                                    {at(2, kDeclared), 100},
                                    {at(2, kIds), 100},
                                    {at(3, kDeclared), 1900},
                                    {at(3, kIds), 1900}});
}

TEST(PeResourceFeaturesTest, EntriesPastTheDirectoryEndAreNotRead) {
  ResourceTree t;
  const std::uint32_t root = t.directory(0, 10);
  const std::uint32_t leaf = t.data(4);
  for (std::uint32_t i = 0; i < 10; ++i) t.entry(root, i, 1000, leaf);
  struct Case {
    std::uint32_t size;
    std::int64_t leaves;
  } cases[] = {{16 + 8 * 3, 3}, {16 + 8 * 3 + 7, 3}, {12, 0}, {8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The data entry lies past the cut, so each leaf read counts as a bad data entry.
    expectOnly(resources(t.image(c.size)), {{1, 1},
                                            {2, 2},
                                            {at(0, kDeclared), 10},
                                            {at(0, kIds), 10},
                                            {at(0, kLeaves), c.leaves},
                                            {at(0, kBadData), c.leaves}});
  }
}

TEST(PeResourceFeaturesTest, AbsentOrRefusedDirectoryWritesZeros) {
  PeDirectoryImage none(false);
  EXPECT_EQ(resources(none.build()), Values(184, 0));
  ResourceTree t;
  t.directory(0, 1, 5);
  EXPECT_EQ(resources(t.image(7)), Values(184, 0));  // a size of 1 to 7 is malformed
}

}  // namespace
