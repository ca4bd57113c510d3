#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "heuristics/TreeForest.h"
#include "support/HeuristicsFixture.h"

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A forest as the model entries carry it: seven doubles per node, child and root numbers counted
// from the start of their block.
struct RawForest {
  std::vector<double> nodes, roots;
  std::vector<std::int32_t> blockTrees, blockNodeDoubles;
};

// The walk exactly as the model format defines it, over the raw doubles; a feature beyond the
// row fails the walk like a bound overrun does.
double referenceBlock(const RawForest& f, const std::vector<double>& row, double bias, std::size_t block,
                      std::int32_t& treeBase, bool& ok) {
  std::int64_t nodeBase = 0;
  for (std::size_t b = 0; b < block; ++b) nodeBase += f.blockNodeDoubles[b];
  double score = bias;
  const std::int32_t trees = f.blockTrees[block];
  for (std::int32_t k = 0; k < trees; ++k) {
    const std::size_t j = static_cast<std::size_t>(treeBase + k);
    const auto bound = static_cast<std::int64_t>(k == trees - 1 ? std::trunc(f.blockNodeDoubles[block] / 7.0)
                                                                : std::trunc(f.roots[j + 1] - f.roots[j]));
    auto node = static_cast<std::int64_t>(f.roots[j]);
    std::int64_t moves = 0;
    double value = 0;
    bool walked = bound >= 0;
    while (walked) {
      const double* n = &f.nodes[static_cast<std::size_t>(nodeBase + 7 * node)];
      const auto feature = static_cast<std::size_t>(n[0]);
      if (feature >= row.size()) {
        walked = false;
        break;
      }
      const double x = row[feature];
      const bool first = n[1] < 0.1 ? x >= n[2] : n[1] >= 0.1 ? x < n[2] : false;
      const double kind = first ? n[3] : n[5], taken = first ? n[4] : n[6];
      if (kind < 0.1) {
        value = taken;
        break;
      }
      node = static_cast<std::int64_t>(taken);
      if (++moves > bound) walked = false;
    }
    if (!walked) {
      ok = false;
      return 0.0;
    }
    score += value;
  }
  treeBase += trees;
  return score;
}

// Random trees: inner nodes made children first (so shared children never form a cycle), then
// numbered in a shuffled order, with the root anywhere in the tree's nodes.
struct TreeMaker {
  std::mt19937& rng;
  int width;
  bool share;
  std::vector<std::array<double, 7>> made;  // child fields: index into made, or leaf values

  double pick(std::initializer_list<double> values) {
    return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
  }
  double grid() { return std::uniform_int_distribution<int>(-4, 4)(rng) * 0.5; }
  // Returns the node's index in made; the first branch of every node goes deepest, so the tree
  // reaches depth exactly.
  int inner(int depth, bool deepest) {
    std::array<double, 7> n{};
    for (int side = 0; side < 2; ++side) {
      const bool goDeeper = depth > 1 && ((deepest && side == 0) || std::uniform_int_distribution<int>(0, 3)(rng) != 0);
      if (!goDeeper) {
        n[3 + 2 * side] = pick({0.0, 0.05});
        n[4 + 2 * side] = pick({grid(), -0.1, 0.3, 1e-300, -0.0});
      } else if (share && !made.empty() && std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
        n[3 + 2 * side] = 1.0;
        n[4 + 2 * side] = std::uniform_int_distribution<int>(0, static_cast<int>(made.size()) - 1)(rng);
      } else {
        n[3 + 2 * side] = pick({1.0, 0.5});
        n[4 + 2 * side] = inner(depth - 1, deepest && side == 0);
      }
    }
    n[0] = std::uniform_int_distribution<int>(0, width - 1)(rng);
    n[1] = pick({0.0, 0.05, 0.1, 0.7, kNaN});
    n[2] = pick({grid(), grid(), grid(), kNaN, kInf, -kInf, 0.25});
    made.push_back(n);
    return static_cast<int>(made.size()) - 1;
  }
  // The tree's nodes in a shuffled order, child numbers offset by start; the root's number.
  int emit(int depth, double start, std::vector<double>& out) {
    made.clear();
    const int root = inner(depth, true);
    std::vector<int> order(made.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> position(made.size());
    for (std::size_t p = 0; p < order.size(); ++p) position[static_cast<std::size_t>(order[p])] = static_cast<int>(p);
    for (const int index : order) {
      std::array<double, 7> n = made[static_cast<std::size_t>(index)];
      for (int side = 0; side < 2; ++side)
        if (n[3 + 2 * side] >= 0.1) n[4 + 2 * side] = start + position[static_cast<std::size_t>(n[4 + 2 * side])];
      out.insert(out.end(), n.begin(), n.end());
    }
    return position[static_cast<std::size_t>(root)];
  }
};

void addBlock(RawForest& f, TreeMaker& maker, const std::vector<int>& depths) {
  std::vector<double> block;
  for (const int depth : depths) {
    const double start = static_cast<double>(block.size() / 7);
    f.roots.push_back(start + maker.emit(depth, start, block));
  }
  f.blockTrees.push_back(static_cast<std::int32_t>(depths.size()));
  f.blockNodeDoubles.push_back(static_cast<std::int32_t>(block.size()));
  f.nodes.insert(f.nodes.end(), block.begin(), block.end());
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Scores every block of the forest both ways; returns how many blocks walked dense.
int expectSameScores(const TreeForest& forest, const RawForest& raw, const std::vector<double>& row, const char* what) {
  std::int32_t base = 0, referenceBase = 0;
  int dense = 0;
  for (std::size_t b = 0; b < raw.blockTrees.size(); ++b) {
    dense += forest.walksDense(b, row.size());
    bool ok = true, referenceOk = true;
    const double score = forest.blockScore(row.data(), row.size(), 0.125, b, base, ok);
    const double expected = referenceBlock(raw, row, 0.125, b, referenceBase, referenceOk);
    EXPECT_EQ(ok, referenceOk) << what << " block " << b;
    EXPECT_TRUE(sameBits(score, expected)) << what << " block " << b << ": " << score << " vs " << expected;
    if (!ok) break;  // the scoring stops at the first failed block
    EXPECT_EQ(base, referenceBase);
  }
  return dense;
}
}  // namespace

class TreeForestTest : public HeuristicsTest {};

// Every walk must add the same leaves, bit for bit, as the node-by-node rules, whichever copy of
// a block it reads: trees of depth 1 to beyond the dense limit, nodes in any order, shared
// subtrees, NaN and infinite thresholds and senses, NaN values, rows too short for some trees.
TEST_F(TreeForestTest, DenseWalksAgreeWithTheNodeRules) {
  constexpr int kWidth = 12;
  struct Shape {
    const char* what;
    std::vector<int> depths;  // one block per entry list below
    bool share;
  };
  const Shape shapes[] = {
      {"stumps", std::vector<int>(20, 1), false},
      {"depth 6, one group and a part", std::vector<int>(21, 6), false},
      {"mixed depths", {1, 3, 5, 2, 6, 4, 6, 1, 3, 3, 5, 6, 2, 2, 4, 6, 6, 1}, false},
      {"shared subtrees", std::vector<int>(17, 5), true},
      {"the dense limit", std::vector<int>(3, 10), false},
      {"past the dense limit", {4, 11, 3}, false},
  };
  std::mt19937 rng(4391);
  std::uniform_int_distribution<int> cell(-5, 5);
  int denseBlocks = 0, nodeBlocks = 0;
  for (int round = 0; round < 20; ++round)
    for (const Shape& shape : shapes) {
      TreeMaker maker{rng, kWidth, shape.share, {}};
      RawForest raw;
      addBlock(raw, maker, shape.depths);
      addBlock(raw, maker, {2, 3});
      TreeForest forest;
      ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles)) << shape.what;
      // Every row length: the dense copy serves only rows that hold each feature it reads.
      for (std::size_t length = 0; length <= kWidth; ++length) {
        for (int r = 0; r < 4; ++r) {
          std::vector<double> row(length);
          for (double& x : row) x = r % 4 == 3 && cell(rng) > 2 ? kNaN : cell(rng) * 0.5;
          const int dense = expectSameScores(forest, raw, row, shape.what);
          denseBlocks += dense;
          nodeBlocks += 2 - dense;
        }
      }
    }
  // Both copies were exercised.
  EXPECT_GT(denseBlocks, 300);
  EXPECT_GT(nodeBlocks, 300);
}

// A tree may use as many moves as its bound and no more: the dense copy takes a block only when
// no path of any tree overruns, and the overrun still fails the walk.
TEST_F(TreeForestTest, BoundsDecideTheDenseCopy) {
  // A full tree of the given depth in breadth-first order, then a second tree rooted inside it at
  // nextRoot, which sets the first tree's bound to nextRoot moves (it needs depth - 1).
  struct Case {
    int depth, nextRoot;
    bool dense;
  } cases[] = {{3, 2, true}, {3, 1, false}, {10, 9, true}, {10, 8, false}, {11, 10, false}};
  for (const Case& c : cases) {
    RawForest raw;
    const int inner = (1 << (c.depth - 1)) - 1, total = 2 * inner + 1;
    for (int i = 0; i < total; ++i) {
      const bool leaves = i >= inner;
      raw.nodes.insert(raw.nodes.end(), {0, 0, -1, leaves ? 0.0 : 1.0, leaves ? 0.25 : 2 * i + 1.0, leaves ? 0.0 : 1.0,
                                         leaves ? -0.5 : 2 * i + 2.0});
    }
    raw.roots = {0, static_cast<double>(c.nextRoot)};
    raw.blockTrees = {2};
    raw.blockNodeDoubles = {static_cast<std::int32_t>(raw.nodes.size())};
    TreeForest forest;
    ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles));
    EXPECT_EQ(forest.walksDense(0, 1), c.dense) << c.depth << "/" << c.nextRoot;
    for (const double x : {0.0, -2.0}) expectSameScores(forest, raw, {x}, "chain");
  }
}

// Malformed trees stay with the node walk, which fails at the first of them in tree order,
// wherever it sits among the trees walked together.
TEST_F(TreeForestTest, BrokenTreesFailAtTheirPosition) {
  // Node 0 <-> node 1, both comparisons true for the row of zeros.
  const std::vector<double> cycle = {0, 0, -1, 1, 1, 0, 0, /**/ 0, 0, -1, 1, 0, 0, 0};
  const std::vector<double> stump = {0, 0, 0, 0, 0.5, 0, -0.5};
  for (const int brokenAt : {0, 15, 16, 17, 39}) {
    RawForest raw;
    std::vector<double> block;
    for (int k = 0; k < 40; ++k) {
      const double start = static_cast<double>(block.size() / 7);
      raw.roots.push_back(start);
      const std::vector<double>& nodes = k == brokenAt ? cycle : stump;
      for (std::size_t i = 0; i < nodes.size(); ++i)
        block.push_back(k == brokenAt && (i % 7 == 4) ? start + nodes[i] : nodes[i]);
    }
    raw.blockTrees = {40};
    raw.blockNodeDoubles = {static_cast<std::int32_t>(block.size())};
    raw.nodes = block;
    TreeForest forest;
    ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles));
    EXPECT_FALSE(forest.walksDense(0, 1)) << brokenAt;
    trace();
    std::int32_t base = 0;
    bool ok = true;
    EXPECT_EQ(forest.blockScore(std::vector<double>{0.0}.data(), 1, 1.0, 0, base, ok), 0.0) << brokenAt;
    EXPECT_FALSE(ok) << brokenAt;
    const std::string text = trace();
    const std::string message = "[HEUR] [WARN] invalid nodes in model\n";
    EXPECT_NE(text.find(message), std::string::npos) << brokenAt;
    EXPECT_EQ(text.find(message), text.rfind(message)) << brokenAt << ": printed once";
  }
}

// A zero column's result comes from the table made at load time: it must be what the steps give
// for +0.0 in every column, whatever the parameters, and never stand in for -0.0.
TEST_F(TreeForestTest, ZeroColumnsStandardiseAsTheStepsDo) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> mean = {0.0, 1.5, -0.0, 3e-6, kNaN, 2.0, -7.25, 0.0, 1e300};
  const std::vector<double> std = {1.0, 3.0, -2.0, 7.0, 1.0, kNaN, kInf, tiny, 1e-300};
  const std::vector<double> scale = {1.0, -1.0, kNaN, kInf, 0.5, 2.0, 1.0, 3.0, -kInf};
  const std::vector<double> zeros = standardisedZeros(mean.size(), mean.data(), std.data(), scale.data());
  const std::vector<double> plainZeros = standardisedZeros(mean.size(), mean.data(), std.data(), nullptr);
  for (const double x : {0.0, -0.0, 1.0, -2.5, kNaN, 1e-7}) {
    for (const bool scaled : {true, false}) {
      std::vector<double> stepped(mean.size(), x), tabled(mean.size(), x);
      standardiseRow(stepped.data(), stepped.size(), mean.data(), std.data(), scaled ? scale.data() : nullptr);
      standardiseRow(tabled.data(), tabled.size(), mean.data(), std.data(), scaled ? scale.data() : nullptr,
                     scaled ? zeros.data() : plainZeros.data());
      for (std::size_t i = 0; i < mean.size(); ++i)
        EXPECT_TRUE(sameBits(stepped[i], tabled[i])) << x << " column " << i << (scaled ? " scaled" : "");
    }
  }
}

// Rounding keeps 5 decimals as std::round would: halves away from zero, the sign of a zero kept,
// whole and non-finite values unchanged.
TEST_F(TreeForestTest, RoundingGoesHalfAwayFromZero) {
  const double two52 = 4503599627370496.0;
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.5,
                                -1.5,
                                2.5,
                                -2.5,
                                0.49999999999999994,
                                -0.49999999999999994,
                                std::nextafter(0.5, 1.0),
                                std::nextafter(-0.5, -1.0),
                                1e-310,
                                -1e-310,
                                two52 - 0.5,
                                -(two52 - 0.5),
                                two52,
                                two52 + 1,
                                -two52 - 2,
                                1e300,
                                kInf,
                                -kInf,
                                123456.49999,
                                -98765.5};
  std::mt19937 rng(52);
  std::uniform_int_distribution<int> halves(-4000, 4000);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  for (int k = 0; k < 2000; ++k) values.push_back(k % 2 ? halves(rng) * 0.5 : any(rng));
  // Halves and their neighbours at every binade below 2^52, where a sum with a half could round
  // up to the next whole number: at the binade's ends and in its middle.
  for (int e = -2; e <= 52; ++e) {
    const double base = std::ldexp(1.0, e);
    for (const double at : {base, 1.5 * base}) {
      for (const double half : {std::floor(at) + 0.5, std::floor(at) - 0.5, std::floor(at) + 1.5}) {
        for (const double x :
             {half, std::nextafter(half, 0.0), std::nextafter(half, kInf), at, std::nextafter(at, 0.0)}) {
          values.push_back(x);
          values.push_back(-x);
        }
      }
    }
  }
  for (const double x : values) EXPECT_TRUE(sameBits(roundHalfAway(x), std::round(x))) << x;
  EXPECT_TRUE(std::isnan(roundHalfAway(kNaN)));
}

// A row of zeros of both signs among other values, longer than the stretches the row is worked
// in: every column as the steps give it alone.
TEST_F(TreeForestTest, MixedRowsStandardiseColumnByColumn) {
  constexpr std::size_t kWidth = 700;
  std::mt19937 rng(264);
  std::uniform_real_distribution<double> parameter(-3, 3);
  std::uniform_int_distribution<int> count(0, 40), kind(0, 5);
  std::vector<double> mean(kWidth), std(kWidth), scale(kWidth);
  for (std::size_t i = 0; i < kWidth; ++i) {
    mean[i] = parameter(rng);
    std[i] = parameter(rng) + (i % 2 ? 3.5 : -3.5);
    scale[i] = i % 7 == 0 ? 1.0 : parameter(rng);
  }
  for (const bool scaled : {true, false}) {
    const double* s = scaled ? scale.data() : nullptr;
    const std::vector<double> zeros = standardisedZeros(kWidth, mean.data(), std.data(), s);
    for (int round = 0; round < 20; ++round) {
      std::vector<double> row(kWidth);
      for (double& x : row) {
        const int k = kind(rng);
        x = k < 3 ? 0.0 : k == 3 ? -0.0 : count(rng);
      }
      std::vector<double> worked = row;
      standardiseRow(worked.data(), kWidth, mean.data(), std.data(), s, zeros.data());
      for (std::size_t i = 0; i < kWidth; ++i) {
        const double x = scaled ? row[i] * scale[i] : row[i];
        const double expected = std::round((x - mean[i]) / std[i] * 100000.0) / 100000.0;
        EXPECT_TRUE(sameBits(worked[i], expected)) << "column " << i << " of " << row[i];
      }
    }
  }
}

// A block of complete trees in breadth-first order, roots first: every walk ends within its
// bound, so the block has a dense copy.
void addCompleteBlock(RawForest& f, std::mt19937& rng, int trees, int depth, int width) {
  std::uniform_int_distribution<int> feature(0, width - 1), cut(-4, 4);
  std::uniform_real_distribution<double> leaf(-1, 1);
  std::vector<double> block;
  const int inner = (1 << depth) - 1;
  for (int t = 0; t < trees; ++t) {
    const double start = static_cast<double>(block.size() / 7);
    f.roots.push_back(start);
    for (int i = 0; i < inner; ++i) {
      const bool bottom = 2 * i + 1 >= inner;
      block.insert(block.end(), {static_cast<double>(feature(rng)), rng() % 2 ? 0.7 : 0.0, cut(rng) * 0.5 + 0.25,
                                 bottom ? 0.0 : 1.0, bottom ? leaf(rng) : start + 2 * i + 1, bottom ? 0.0 : 1.0,
                                 bottom ? leaf(rng) : start + 2 * i + 2});
    }
  }
  f.blockTrees.push_back(trees);
  f.blockNodeDoubles.push_back(static_cast<std::int32_t>(block.size()));
  f.nodes.insert(f.nodes.end(), block.begin(), block.end());
}

// Blocks walked together add, per block, the same leaves in the same order as each block alone:
// runs of blocks past one group of side-by-side trees, biases that differ per block, and runs
// refused (nothing changed) when a block of the run has another depth or no dense copy for the row.
TEST_F(TreeForestTest, JoinedBlocksScoreAsEachAlone) {
  constexpr int kWidth = 10;
  std::mt19937 rng(3917);
  std::uniform_int_distribution<int> cell(-5, 5);
  int joinedRuns = 0;
  for (int round = 0; round < 10; ++round) {
    RawForest raw;
    // Depth 4 throughout, except block 3; blocks 0-2 hold 160 trees together.
    addCompleteBlock(raw, rng, 60, 4, kWidth);
    addCompleteBlock(raw, rng, 90, 4, kWidth);
    addCompleteBlock(raw, rng, 10, 4, kWidth);
    addCompleteBlock(raw, rng, 7, 3, kWidth);
    TreeForest forest;
    ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles));
    const double biases[] = {0.125, -3.5, 1e-9, 7.0};
    for (const std::size_t length : {std::size_t{kWidth}, std::size_t{3}}) {
      std::vector<double> row(length);
      for (double& x : row) x = cell(rng) * 0.5;
      for (std::size_t first = 0; first < 4; ++first)
        for (std::size_t count = 1; first + count <= 4; ++count) {
          bool walkable = true;
          for (std::size_t b = first; b < first + count; ++b)
            walkable = walkable && forest.walksDense(b, length) && (b == 3) == (first == 3);
          double scores[4] = {};
          std::int32_t base = 5;
          const bool joined = forest.denseBlockScores(row.data(), length, biases + first, first, count, scores, base);
          EXPECT_EQ(joined, walkable) << first << "+" << count << " of a row of " << length;
          if (!joined) {
            EXPECT_EQ(base, 5);
            continue;
          }
          ++joinedRuns;
          std::int32_t referenceBase = 0;
          for (std::size_t b = 0; b < first; ++b) referenceBase += raw.blockTrees[b];
          std::int32_t added = 0;
          for (std::size_t b = first; b < first + count; ++b) {
            bool ok = true;
            const double expected = referenceBlock(raw, row, biases[b], b, referenceBase, ok);
            ASSERT_TRUE(ok);
            EXPECT_TRUE(sameBits(scores[b - first], expected)) << "block " << b << " of " << first << "+" << count;
            added += raw.blockTrees[b];
          }
          EXPECT_EQ(base, 5 + added);
        }
    }
  }
  EXPECT_GE(joinedRuns, 70);
}

// Values that sit exactly on a threshold, either side of it by one step, zeros of both signs,
// denormals, infinities and NaN, against thresholds drawn from the same values (each several
// times) under every sense: every copy of the trees must branch as the node rules do.
TEST_F(TreeForestTest, EdgeValuesBranchAsTheNodeRules) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double edges[] = {0.0,
                          -0.0,
                          1.0,
                          std::nextafter(1.0, 2.0),
                          std::nextafter(1.0, 0.0),
                          tiny,
                          -tiny,
                          std::numeric_limits<double>::min(),
                          -0.25,
                          kInf,
                          -kInf,
                          kNaN,
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max()};
  const double senses[] = {0.0, 0.0999, 0.1, 0.7, kNaN};
  constexpr int kWidth = 5;
  std::mt19937 rng(3939);
  auto pick = [&rng](const auto& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(rng)];
  };
  for (int round = 0; round < 12; ++round) {
    RawForest raw;
    // Complete trees of depths 1, 2, 3 and 6, thresholds and senses from the tables.
    for (const int depth : {1, 2, 3, 6}) {
      std::vector<double> block;
      const int inner = (1 << depth) - 1, trees = 24;
      for (int t = 0; t < trees; ++t) {
        const double start = static_cast<double>(block.size() / 7);
        raw.roots.push_back(start);
        for (int i = 0; i < inner; ++i) {
          const bool bottom = 2 * i + 1 >= inner;
          block.insert(block.end(), {static_cast<double>(rng() % kWidth), pick(senses), pick(edges), bottom ? 0.0 : 1.0,
                                     bottom ? static_cast<double>(rng() % 1000) : start + 2 * i + 1, bottom ? 0.0 : 1.0,
                                     bottom ? -static_cast<double>(rng() % 1000) : start + 2 * i + 2});
        }
      }
      raw.blockTrees.push_back(trees);
      raw.blockNodeDoubles.push_back(static_cast<std::int32_t>(block.size()));
      raw.nodes.insert(raw.nodes.end(), block.begin(), block.end());
    }
    TreeForest forest;
    ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles));
    for (int r = 0; r < 40; ++r) {
      std::vector<double> row(kWidth);
      for (double& x : row) x = pick(edges);
      EXPECT_EQ(expectSameScores(forest, raw, row, "edges"), 4);
    }
  }
}

// The dense copy keeps feature numbers in 16 bits: a block reading a feature past that room stays
// with the node walk, and either way every tree reads the column it names.
TEST_F(TreeForestTest, WideRowsReadTheNamedColumns) {
  struct Case {
    int feature;
    bool dense;
  } cases[] = {{32767, true}, {65535, true}, {65536, false}, {65536 + 3, false}};
  for (const Case& c : cases) {
    RawForest raw;
    std::vector<double> block;
    // Depth-2 trees: the root reads column 3 (<), its children the wide column and column 3 (>=).
    for (int t = 0; t < 8; ++t) {
      const double start = static_cast<double>(block.size() / 7);
      raw.roots.push_back(start);
      block.insert(block.end(), {3, 0.7, 0.5, 1, start + 1, 1, start + 2});
      block.insert(block.end(), {static_cast<double>(c.feature), 0.0, 0.5, 0, 1.0 + t, 0, -1.0 - t});
      block.insert(block.end(), {3, 0.0, 1.5, 0, 100.0 + t, 0, -100.0 - t});
    }
    raw.blockTrees = {8};
    raw.blockNodeDoubles = {static_cast<std::int32_t>(block.size())};
    raw.nodes = block;
    TreeForest forest;
    ASSERT_TRUE(forest.build(raw.nodes, raw.roots, raw.blockTrees, raw.blockNodeDoubles));
    std::vector<double> row(static_cast<std::size_t>(c.feature) + 1, 0.0);
    EXPECT_EQ(forest.walksDense(0, row.size()), c.dense) << c.feature;
    // Only the wide column decides between the first leaves; the low 16 bits of its number
    // name columns that hold the other value.
    for (const double wide : {1.0, 0.0}) {
      row.back() = wide;
      expectSameScores(forest, raw, row, "wide");
    }
  }
}
