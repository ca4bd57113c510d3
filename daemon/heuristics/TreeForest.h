#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The node arrays shared by the tree and class cascades: the doubles as they arrived (kept for
// the cache file) and a compact copy the walk reads. Building the copy is where every node is
// checked, so a walk can never leave its block or read a count that came from a NaN.
class TreeForest {
 public:
  // One block of nodes per stage or class record: its node-double count and tree count, and the
  // trees' roots. Returns false (nothing kept) when a count, root, child or feature index is not
  // usable; `nodes` and `treeRoots` are the model's arrays in block order.
  bool build(const std::vector<double>& nodes, const std::vector<double>& treeRoots,
             const std::vector<std::int32_t>& blockTreeCounts,
             const std::vector<std::int32_t>& blockNodeDoubles);

  // Score of one block: bias plus its trees. treeBase is advanced over the block. A tree walk
  // that visits more than its bound + 1 nodes or reads a feature outside the row fails: the
  // invalid-nodes message, ok false and 0.0.
  double blockScore(const double* features, std::size_t rowLength, double bias, std::size_t block,
                    std::int32_t& treeBase, bool& ok) const;

  // Tree count of one block, for callers that skip it without scoring.
  std::int32_t blockTreeCount(std::size_t block) const { return blockTrees_[block]; }

  void clear();

 private:
  // Trees walked side by side: their node reads do not wait on each other, so a forest larger
  // than the cache costs one memory wait per level for the group instead of one per tree.
  static constexpr int kLanes = 16;
  // Walks count (<= kLanes) trees from tree number first: each one's leaf value, or failed.
  void walkTrees(const double* features, std::size_t rowLength, std::size_t first, int count, double* values,
                 bool* failed) const;

  struct Node {
    double threshold;
    double value[2];       // leaf values (unused for inner branches)
    std::int32_t child[2]; // absolute node number, or -1 for a leaf
    std::int32_t feature;
    std::uint8_t mode;     // 0: first when x >= threshold, 1: first when x < threshold, 2: always second
  };
  std::vector<Node> nodes_;
  std::vector<std::int32_t> roots_;       // absolute node numbers
  std::vector<std::int64_t> bounds_;  // per tree: its walk bound
  std::vector<std::int32_t> blockTrees_;
};

// Count fields arrive as doubles; truncation toward zero is only defined for finite values in
// range, so anything else is refused before it becomes a count or an index.
bool doubleToCount(double value, std::int64_t& out);
// Truncation for messages and comparisons: values out of int32 range clamp instead of being
// undefined.
std::int32_t truncForMessage(double value);

// std::round without the library call the build's instruction set needs for it: halves away
// from zero, NaN and infinities unchanged, the sign of a zero kept.
double roundHalfAway(double x);

// Standardises the first width values in place and keeps 5 decimals, multiplying by scale first
// when it is given.
void standardiseRow(double* features, std::size_t width, const double* mean, const double* std,
                    const double* scale);

// Logistic function of a stage score.
double logistic(double score);

// Message for a count, root or node that the layout rules let through but that cannot be used.
inline constexpr const char* kInvalidModelValues = "[HEUR] [WARN] invalid model values type %d\n";
