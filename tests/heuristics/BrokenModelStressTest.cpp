#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "heuristics/ClassCascade.h"
#include "heuristics/ModelCache.h"
#include "heuristics/TreeCascade.h"
#include "support/ModelEntryBuilder.h"

using namespace modelbuild;

// Many scans share one cascade while some of them find its malformed tree: the cascade leaves
// service once, its cache is rewritten by one of them, and nobody reads freed arrays (the CI runs
// this under ThreadSanitizer as well).
namespace {
// Rows with a non-negative first feature run into a cycle; the others end at a leaf.
Tree trapTree() {
  return Tree{
      {split(0, 0, 0, true, 1, false, 5), split(1, 0, -1e9, true, 2, false, 0), split(1, 0, -1e9, true, 1, false, 0)}};
}

std::vector<std::uint8_t> plain(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& b : bytes) b ^= kModelCacheKey;
  return bytes;
}
}  // namespace

TEST(BrokenModelStressTest, ScansRaceNoBrokenModelPath) {
  TempDir dir;
  TreeEntry e;
  e.layer = 2;
  e.fc = 2;
  e.filter = {Stage{0, 0, 0, 0, 0.5, {Tree{{stump(1, -1e9, 1, 1)}}}}};
  e.level = {Stage{0, 0.3, 0.45, 0.55, 0.9, {trapTree(), Tree{{stump(1, 0, 1, -1)}}}}};
  e.mean = {0, 0};
  e.std = {1, 1};
  const auto entry = treeEntry(Layout::Pe, e);
  TreeCascade tree(TreeVariant::Pe, 0);
  tree.path = dir.file("_pt1");
  ASSERT_TRUE(loadTreeModel(tree, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  saveTreeCache(tree);

  ClassEntry ce;
  ce.fs = 2;
  ce.classes = {{"Clean", 0, 0, {}, {}}, {"Trojan.Win32.A", 0, 0, {trapTree()}, {}}};
  ce.mean = {0, 0};
  ce.std = {1, 1};
  const auto classValues = classEntry(ce);
  ClassCascade namer(ClassVariant::Pe, 0);
  namer.path = dir.file("_pc");
  ASSERT_TRUE(loadClassModel(namer, classValues.data(), static_cast<std::int64_t>(classValues.size())));
  saveClassCache(namer);

  std::atomic<int> levelsSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Most rows are harmless; every thread meets the trap now and then.
        const double first = (i + t) % 50 == 49 ? 1.0 : -1.0;
        std::vector<double> row{first, 2.0};
        int level = 0;
        bool detected = false;
        scoreTreeModel(tree, row.data(), row.size(), level, detected, false);
        if (level > 0) levelsSeen.fetch_add(1, std::memory_order_relaxed);
        row = {first, 2.0};
        const std::string name = nameClass(namer, row.data(), row.size(), true);
        EXPECT_FALSE(name.empty());
      }
    });
  for (auto& thread : threads) thread.join();

  EXPECT_GT(levelsSeen.load(), 0);
  EXPECT_FALSE(tree.loaded);
  EXPECT_FALSE(namer.loaded);
  const std::vector<std::uint8_t> absent{1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(plain(tree.path + "ai.dat"), absent);
  EXPECT_EQ(plain(namer.path + "ai.dat"), absent);
  EXPECT_FALSE(tree.nodes.empty());
  EXPECT_FALSE(namer.nodes.empty());
}
