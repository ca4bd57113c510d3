#include "heuristics/TreeForest.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "foundation/Log.h"

namespace {
// A branch kind below this marks a leaf; the sense below it compares with >=.
constexpr double kBranchCut = 0.1;
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
}  // namespace

bool doubleToCount(double value, std::int64_t& out) {
  if (!std::isfinite(value) || value < 0.0 || value >= static_cast<double>(kMaxCount) + 1.0) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

std::int32_t truncForMessage(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kMaxCount)) return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

namespace {
[[gnu::always_inline]] inline double roundHalfAwayInline(double x) {
  // From 2^52 up every double is whole; infinities and NaN pass unchanged as well.
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  // Below that, adding the double just under a half (with x's sign) and cutting toward zero
  // rounds halves away: a fraction of at least a half reaches the next whole number (from
  // 0.5, 1 - 2^-54 rounds to 1 as the tie goes to even), and one below a half is at least an
  // ulp short of it, which 2^-54 more does not make up. One addition and one cut, with no
  // branch on the data. The cut gives +0.0 for any zero; the sign comes from x.
  const double whole = static_cast<double>(static_cast<std::int64_t>(x + std::copysign(0.49999999999999994, x)));
  return std::copysign(whole, x);
}
}  // namespace

double roundHalfAway(double x) { return roundHalfAwayInline(x); }

namespace {
[[gnu::always_inline]] inline double standardised(double x, std::size_t i, const double* mean, const double* std,
                                                  const double* scale) {
  if (scale) x *= scale[i];
  return roundHalfAwayInline((x - mean[i]) / std[i] * 100000.0) / 100000.0;
}

// Columns from..to (at most 64) of a row: every +0.0 from the table (only +0.0: the sign of a
// zero can survive the steps), and a mask of the other columns, bit k for column from + k.
std::uint64_t takeZeros(double* features, const double* zeros, std::size_t from, std::size_t to) {
  std::uint64_t others = 0;
  std::size_t i = from;
#ifdef __SSE2__
  // Two columns at a time in the 128-bit registers every x86-64 has: wider ones would first
  // have to be woken up, which costs more than a row takes.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= to; i += 2) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(features + i));
    const __m128i halves = _mm_cmpeq_epi32(x, zero);
    const __m128i isZero = _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zeros + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(features + i), _mm_or_si128(x, _mm_and_si128(table, isZero)));
    const unsigned zeroColumns = static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(isZero)));
    others |= std::uint64_t{~zeroColumns & 3u} << (i - from);
  }
#endif
  for (; i < to; ++i) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(features[i]);
    const std::uint64_t zero = std::uint64_t{0} - std::uint64_t{bits == 0};  // all ones for +0.0
    features[i] = std::bit_cast<double>(bits | (std::bit_cast<std::uint64_t>(zeros[i]) & zero));
    others |= std::uint64_t{bits != 0} << (i - from);
  }
  return others;
}
}  // namespace

void standardiseRow(double* features, std::size_t width, const double* mean, const double* std, const double* scale,
                    const double* zeros) {
  if (zeros == nullptr) {
    for (std::size_t i = 0; i < width; ++i) features[i] = standardised(features[i], i, mean, std, scale);
    return;
  }
  // Zeros and other values lie mixed in a row, so a test per column would be mispredicted about
  // as often as not: each stretch of columns first takes every +0.0 from the table and marks the
  // others, then works those out.
  for (std::size_t from = 0; from < width; from += 64) {
    for (std::uint64_t others = takeZeros(features, zeros, from, std::min(width, from + 64)); others != 0;
         others &= others - 1) {
      const std::size_t i = from + static_cast<std::size_t>(std::countr_zero(others));
      features[i] = standardised(features[i], i, mean, std, scale);
    }
  }
}

std::vector<double> standardisedZeros(std::size_t width, const double* mean, const double* std, const double* scale) {
  std::vector<double> zeros(width);
  for (std::size_t i = 0; i < width; ++i) zeros[i] = standardised(0.0, i, mean, std, scale);
  return zeros;
}

double logistic(double score) { return 1.0 / (std::exp(0.0 - score) + 1.0); }

void TreeForest::clear() {
  nodes_.clear();
  nodes_.shrink_to_fit();
  roots_.clear();
  bounds_.clear();
  blockTrees_.clear();
  dense_.clear();
  dense_.shrink_to_fit();
  denseBlocks_.clear();
}

bool TreeForest::build(const std::vector<double>& nodes, const std::vector<double>& treeRoots,
                       const std::vector<std::int32_t>& blockTreeCounts,
                       const std::vector<std::int32_t>& blockNodeDoubles) {
  clear();
  if (nodes.size() % 7 != 0 || blockTreeCounts.size() != blockNodeDoubles.size()) return false;
  std::vector<Node> compiled(nodes.size() / 7);
  std::vector<std::int32_t> roots(treeRoots.size());
  std::vector<std::int64_t> bounds(treeRoots.size());
  std::size_t tree = 0;
  std::int64_t blockStart = 0;  // in nodes
  for (std::size_t b = 0; b < blockNodeDoubles.size(); ++b) {
    // Node numbers count from the block start, so a block that is not whole nodes would shift
    // every later block off the node grid.
    if (blockNodeDoubles[b] < 0 || blockNodeDoubles[b] % 7 != 0 || blockTreeCounts[b] < 0) return false;
    const std::int64_t blockNodes = blockNodeDoubles[b] / 7;
    if (blockStart + blockNodes > static_cast<std::int64_t>(compiled.size())) return false;
    for (std::int64_t k = 0; k < blockNodes; ++k) {
      const double* raw = &nodes[static_cast<std::size_t>((blockStart + k) * 7)];
      Node& node = compiled[static_cast<std::size_t>(blockStart + k)];
      std::int64_t feature = 0;
      if (!doubleToCount(raw[0], feature)) return false;
      node.feature = static_cast<std::int32_t>(feature);
      node.mode = raw[1] < kBranchCut ? 0 : raw[1] >= kBranchCut ? 1 : 2;
      node.threshold = raw[2];
      for (int side = 0; side < 2; ++side) {
        const double kind = raw[3 + 2 * side];
        const double value = raw[4 + 2 * side];
        node.value[side] = value;
        node.child[side] = -1;
        if (kind < kBranchCut) continue;
        std::int64_t child = 0;
        if (!doubleToCount(value, child) || child >= blockNodes) return false;
        node.child[side] = static_cast<std::int32_t>(blockStart + child);
      }
    }
    const std::int64_t trees = blockTreeCounts[b];
    if (tree + static_cast<std::size_t>(trees) > treeRoots.size()) return false;
    for (std::int64_t k = 0; k < trees; ++k, ++tree) {
      std::int64_t root = 0;
      if (!doubleToCount(treeRoots[tree], root) || root >= blockNodes) return false;
      roots[tree] = static_cast<std::int32_t>(blockStart + root);
      // The last tree of a block may use the whole block; the others the distance to the next
      // root, which may be negative (the walk then fails at once). That root is checked here,
      // before the subtraction, as the next round would refuse it anyway and a NaN or huge value
      // has no integer distance.
      std::int64_t nextRoot = 0;
      if (k != trees - 1 && !doubleToCount(treeRoots[tree + 1], nextRoot)) return false;
      bounds[tree] =
          k == trees - 1 ? blockNodes : static_cast<std::int64_t>(std::trunc(treeRoots[tree + 1] - treeRoots[tree]));
    }
    blockStart += blockNodes;
  }
  if (tree != treeRoots.size() || blockStart != static_cast<std::int64_t>(compiled.size())) return false;
  nodes_ = std::move(compiled);
  roots_ = std::move(roots);
  bounds_ = std::move(bounds);
  blockTrees_ = blockTreeCounts;
  std::size_t firstTree = 0;
  for (std::size_t b = 0; b < blockTrees_.size(); ++b) {
    buildDense(firstTree, blockTrees_[b], blockNodeDoubles[b] / 7);
    firstTree += static_cast<std::size_t>(blockTrees_[b]);
  }
  return true;
}

namespace {
// Depth of a tree as the dense copy needs it: the node visits on its longest path, or 0 when a
// path goes past the tree's bound (the walk there fails) or past the dense depth limit.
struct DepthProbe {
  std::int64_t bound;
  int limit;
  std::uint32_t maxFeature = 0;
  template <class Nodes>
  int depthFrom(const Nodes& nodes, std::int32_t at, int level) {
    // Reaching this node took `level` moves.
    if (level > bound || level >= limit) return 0;
    const auto& node = nodes[static_cast<std::size_t>(at)];
    maxFeature = std::max(maxFeature, static_cast<std::uint32_t>(node.feature));
    int deepest = level + 1;
    for (const std::int32_t child : node.child) {
      if (child < 0) continue;
      const int below = depthFrom(nodes, child, level + 1);
      if (below == 0) return 0;
      deepest = std::max(deepest, below);
    }
    return deepest;
  }
};
}  // namespace

void TreeForest::buildDense(std::size_t firstTree, std::int32_t trees, std::int64_t blockNodes) {
  DenseBlock dense;
  int depth = 0;
  for (std::int32_t k = 0; k < trees && depth >= 0; ++k) {
    const std::size_t tree = firstTree + static_cast<std::size_t>(k);
    DepthProbe probe{bounds_[tree], kMaxDenseDepth};
    const int treeDepth = bounds_[tree] < 0 ? 0 : probe.depthFrom(nodes_, roots_[tree], 0);
    dense.maxFeature = std::max(dense.maxFeature, probe.maxFeature);
    depth = treeDepth == 0 ? -1 : std::max(depth, treeDepth);
  }
  // Padding every tree to the deepest one may cost more than it saves: a few deep trees among
  // many shallow ones stay with the node walk. A feature number must fit its 16-bit field.
  const std::int64_t slots = depth > 0 ? (std::int64_t{1} << depth) - 1 : 0;
  if (depth <= 0 || (slots + 1) * trees > 4 * (blockNodes + trees) ||
      dense.maxFeature > std::numeric_limits<std::uint16_t>::max()) {
    denseBlocks_.push_back(DenseBlock{});
    return;
  }
  dense.depth = depth;
  dense.pieces = (depth + 1) / 2;
  const std::size_t lines = ((std::size_t{1} << (2 * dense.pieces)) - 1) / 3;
  // Pieces from this one on are the last level's, which hold leaf values instead of lines below.
  const std::size_t lastLevelAt = ((std::size_t{1} << (2 * dense.pieces - 2)) - 1) / 3;
  dense.linesAt = dense_.size();
  dense_.resize(dense_.size() + lines * static_cast<std::size_t>(trees));
  // A place in the padded tree: a line and the node in it (0 the piece's top, 1 and 2 its
  // children). Below a child node lies exit 2 * (node - 1) + side of the piece.
  struct Place {
    std::size_t line;
    int node;
  };
  for (std::int32_t k = 0; k < trees; ++k) {
    DenseLine* tree = &dense_[dense.linesAt + lines * static_cast<std::size_t>(k)];
    auto set = [tree](Place at, double threshold, std::uint32_t feature) {
      tree[at.line].threshold[at.node] = threshold;
      tree[at.line].feature[at.node] = static_cast<std::uint16_t>(feature);
    };
    // The place below one side of a node, or none (then the side's value goes to leaf[exit]).
    auto below = [&](Place at, int side, bool& isLeaf) -> Place {
      isLeaf = false;
      if (at.node == 0) return Place{at.line, 1 + side};
      const int exit = 2 * (at.node - 1) + side;
      if (at.line >= lastLevelAt) {
        isLeaf = true;
        return Place{at.line, exit};
      }
      return Place{4 * at.line + 1 + static_cast<std::size_t>(exit), 0};
    };
    // A leaf above the last level becomes nodes whose branch is always the second (a NaN
    // threshold) and bottom values all equal to it; they read feature 0, which every row that
    // holds any used feature has.
    auto leafAt = [&](auto& self, Place at, double value) -> void {
      set(at, std::numeric_limits<double>::quiet_NaN(), 0);
      for (int side = 0; side < 2; ++side) {
        bool isLeaf = false;
        const Place next = below(at, side, isLeaf);
        if (isLeaf)
          tree[next.line].leaf[next.node] = value;
        else
          self(self, next, value);
      }
    };
    auto nodeAt = [&](auto& self, Place at, std::int32_t from) -> void {
      const Node& node = nodes_[static_cast<std::size_t>(from)];
      // Every dense node goes first when x >= its threshold. One that goes first when x < t
      // keeps its children the other way round: for any x but NaN, which no row walked here
      // holds, "not x >= t" is "x < t". A NaN t, which no comparison passes, leaves such a node
      // always going second, as it does one whose sense is neither.
      const bool lessThan = node.mode == 1;
      const bool never = node.mode == 2 || (lessThan && std::isnan(node.threshold));
      set(at, never ? std::numeric_limits<double>::quiet_NaN() : node.threshold,
          static_cast<std::uint32_t>(node.feature));
      const bool swap = lessThan && !never;
      for (int side = 0; side < 2; ++side) {
        bool isLeaf = false;
        const Place next = below(at, swap ? 1 - side : side, isLeaf);
        if (isLeaf)
          tree[next.line].leaf[next.node] = node.value[side];
        else if (node.child[side] < 0)
          leafAt(leafAt, next, node.value[side]);
        else
          self(self, next, node.child[side]);
      }
    };
    nodeAt(nodeAt, Place{0, 0}, roots_[firstTree + static_cast<std::size_t>(k)]);
  }
  denseBlocks_.push_back(dense);
}

namespace {
// Whether any of the first count values is NaN: a compare per two values in the 128-bit
// registers every x86-64 has, the answers gathered without a branch.
bool anyNaN(const double* values, std::size_t count) {
  std::size_t i = 0;
  bool nan = false;
#ifdef __SSE2__
  __m128d unordered = _mm_setzero_pd();
  for (; i + 2 <= count; i += 2) {
    const __m128d two = _mm_loadu_pd(values + i);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(two, two));
  }
  nan = _mm_movemask_pd(unordered) != 0;
#endif
  for (; i < count; ++i) nan |= std::isnan(values[i]);
  return nan;
}

// Whether a dense node sends the row to its second branch. Branch-free: the outcome is data, and a
// mispredicted branch would drop the loads of the lanes after it.
inline unsigned goesSecond(const double* features, std::uint16_t feature, double threshold) {
  return features[feature] >= threshold ? 0u : 1u;
}
}  // namespace

void TreeForest::walkDense(int pieces, const DenseLine* const* trees, const double* features, int count,
                           BlockSums& sums) const {
  std::uint32_t at[kDenseLanes];
  // Every lane's first line is asked for before any is read, as the later lines are below.
  for (int i = 0; i < count; ++i) {
    at[i] = 0;
    __builtin_prefetch(trees[i]);
  }
  for (int piece = 0; piece + 1 < pieces; ++piece) {
    for (int i = 0; i < count; ++i) {
      const DenseLine& line = trees[i][at[i]];
      const unsigned top = goesSecond(features, line.feature[0], line.threshold[0]);
      const unsigned below = goesSecond(features, line.feature[1 + top], line.threshold[1 + top]);
      at[i] = 4 * at[i] + 1 + 2 * top + below;
      // Asked for now, read a whole group later: the lines of every lane are on their way at
      // once instead of as many as the reorder window holds.
      __builtin_prefetch(&trees[i][at[i]]);
    }
  }
  // The sums are one chain of additions in tree order; added as the leaves are reached, they
  // wait on the walk instead of the walk on them.
  double score = sums.score;
  std::int32_t left = sums.left;
  for (int i = 0; i < count; ++i) {
    const DenseLine& line = trees[i][at[i]];
    const unsigned top = goesSecond(features, line.feature[0], line.threshold[0]);
    const unsigned below = goesSecond(features, line.feature[1 + top], line.threshold[1 + top]);
    while (left == 0) {
      sums.scores[sums.block++] = score;
      score = sums.biases[sums.block];
      left = sums.blockTrees[sums.block];
    }
    score += line.leaf[2 * top + below];
    --left;
  }
  sums.score = score;
  sums.left = left;
}

bool TreeForest::denseBlockScores(const double* features, std::size_t rowLength, const double* biases,
                                  std::size_t first, std::size_t count, double* scores, std::int32_t& treeBase) const {
  if (count == 0) return true;
  const int depth = denseBlocks_[first].depth;
  std::uint32_t maxFeature = 0;
  for (std::size_t b = first; b < first + count; ++b) {
    if (!walksDense(b, rowLength) || denseBlocks_[b].depth != depth) return false;
    maxFeature = std::max(maxFeature, denseBlocks_[b].maxFeature);
  }
  // The dense nodes branch as the node rules do for every value but NaN.
  if (anyNaN(features, std::size_t{maxFeature} + 1)) return false;
  // The blocks' trees in order, kDenseLanes at a time; each block's score is summed from its
  // bias in tree order, as blockScore does.
  const int pieces = denseBlocks_[first].pieces;
  const std::size_t lines = ((std::size_t{1} << (2 * pieces)) - 1) / 3;
  const DenseLine* roots[kDenseLanes];
  BlockSums sums{biases, &blockTrees_[first], scores, 0, blockTrees_[first], biases[0]};
  auto sum = [&](int lanes) { walkDense(pieces, roots, features, lanes, sums); };
  int lanes = 0;
  for (std::size_t b = first; b < first + count; ++b) {
    const DenseBlock& dense = denseBlocks_[b];
    for (std::size_t k = 0; k < static_cast<std::size_t>(blockTrees_[b]); ++k) {
      roots[lanes] = &dense_[dense.linesAt + k * lines];
      if (++lanes == kDenseLanes) {
        sum(lanes);
        lanes = 0;
      }
    }
    treeBase += blockTrees_[b];
  }
  if (lanes > 0) sum(lanes);
  // The last block with trees, and any without trees after it.
  std::size_t block = sums.block;
  scores[block] = sums.score;
  while (++block < count) scores[block] = biases[block];
  return true;
}

void TreeForest::walkTrees(const double* features, std::size_t rowLength, std::size_t first, int count, double* values,
                           bool* failed) const {
  std::int32_t at[kLanes];
  std::int64_t movesLeft[kLanes];
  unsigned walking = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t tree = first + static_cast<std::size_t>(i);
    failed[i] = bounds_[tree] < 0;
    if (failed[i]) continue;
    at[i] = roots_[tree];
    movesLeft[i] = bounds_[tree];
    walking |= 1u << i;
  }
  while (walking != 0) {
    for (int i = 0; i < count; ++i) {
      const unsigned lane = 1u << i;
      if ((walking & lane) == 0) continue;
      const Node& node = nodes_[static_cast<std::size_t>(at[i])];
      if (static_cast<std::size_t>(node.feature) >= rowLength) {
        failed[i] = true;
        walking &= ~lane;
        continue;
      }
      const double x = features[node.feature];
      // A NaN value or sense takes the second branch: neither comparison holds.
      const bool firstBranch = node.mode == 0 ? x >= node.threshold : node.mode == 1 ? x < node.threshold : false;
      const int side = firstBranch ? 0 : 1;
      const std::int32_t child = node.child[side];
      if (child < 0) {
        values[i] = node.value[side];
        walking &= ~lane;
        continue;
      }
      at[i] = child;
      if (--movesLeft[i] < 0) {
        failed[i] = true;
        walking &= ~lane;
      }
    }
  }
}

double TreeForest::blockScore(const double* features, std::size_t rowLength, double bias, std::size_t block,
                              std::int32_t& treeBase, bool& ok) const {
  double score = bias;
  const std::int32_t trees = blockTrees_[block];
  // No walk of a dense block can fail on a row that holds its features.
  if (denseBlockScores(features, rowLength, &bias, block, 1, &score, treeBase)) return score;
  double values[kLanes];
  bool failed[kLanes];
  for (std::int32_t k = 0; k < trees; k += kLanes) {
    const int count = static_cast<int>(std::min<std::int32_t>(kLanes, trees - k));
    walkTrees(features, rowLength, static_cast<std::size_t>(treeBase + k), count, values, failed);
    // Summed in tree order, and the first failing tree ends the block as if the trees were
    // walked one by one.
    for (int i = 0; i < count; ++i) {
      if (failed[i]) {
        debugTrace("[HEUR] [WARN] invalid nodes in model\n");
        ok = false;
        return 0.0;
      }
      score += values[i];
    }
  }
  treeBase += trees;
  return score;
}
