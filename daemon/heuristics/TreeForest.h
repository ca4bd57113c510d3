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
             const std::vector<std::int32_t>& blockTreeCounts, const std::vector<std::int32_t>& blockNodeDoubles);

  // Score of one block: bias plus its trees. treeBase is advanced over the block. A tree walk
  // that visits more than its bound + 1 nodes or reads a feature outside the row fails: the
  // invalid-nodes message, ok false and 0.0.
  double blockScore(const double* features, std::size_t rowLength, double bias, std::size_t block,
                    std::int32_t& treeBase, bool& ok) const;

  // Scores of `count` blocks from `first`, each as blockScore gives it (biases[k] plus the trees
  // of block first + k in order), with every tree of those blocks walked side by side; treeBase
  // is advanced over them. Only when every one of those blocks walks dense on this row (so no
  // walk can fail), all have the same depth and the features they read hold no NaN; false, with
  // nothing changed, otherwise.
  bool denseBlockScores(const double* features, std::size_t rowLength, const double* biases, std::size_t first,
                        std::size_t count, double* scores, std::int32_t& treeBase) const;

  // Whether a row of this length walks the block from its dense copy (when it holds no NaN).
  bool walksDense(std::size_t block, std::size_t rowLength) const {
    return denseBlocks_[block].depth > 0 && rowLength > denseBlocks_[block].maxFeature;
  }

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
    double value[2];        // leaf values (unused for inner branches)
    std::int32_t child[2];  // absolute node number, or -1 for a leaf
    std::int32_t feature;
    std::uint8_t mode;  // 0: first when x >= threshold, 1: first when x < threshold, 2: always second
  };
  std::vector<Node> nodes_;
  std::vector<std::int32_t> roots_;   // absolute node numbers
  std::vector<std::int64_t> bounds_;  // per tree: its walk bound
  std::vector<std::int32_t> blockTrees_;

  // The dense copy of a block whose every tree reaches a leaf within its bound on every path:
  // each tree padded to the block's depth, rounded up to even, as a complete tree cut into
  // pieces of two levels (a node and its two children), one piece to a cache line, so a walk
  // reads one line per two levels instead of one or more per level. Pieces are in 4-ary heap
  // order (the piece below exit e of piece l is 4l + 1 + e) and the last level's pieces hold
  // their four leaf values themselves. Such a block is walked from this copy whenever the row
  // holds its largest feature index (no walk can then fail) and no NaN among the features it
  // reads (for every other value the copy's nodes branch as the node rules); otherwise, and for
  // every other block, from nodes_.
  struct alignas(64) DenseLine {
    double threshold[3];  // first when x >= threshold; NaN where the branch is always the second
    std::uint16_t feature[3];
    std::uint16_t unused;
    double leaf[4];  // in the last level's pieces: the value below each exit
  };
  static_assert(sizeof(DenseLine) == 64);
  struct DenseBlock {
    int depth = 0;                 // 0: the block has no dense copy
    int pieces = 0;                // pieces on every path: depth / 2 rounded up
    std::size_t linesAt = 0;       // first line in dense_, (4^pieces - 1) / 3 per tree
    std::uint32_t maxFeature = 0;  // the row must be longer than this
  };
  static constexpr int kMaxDenseDepth = 10;
  // Dense trees walked side by side: a piece of every one of them is read before the next
  // piece of any, so their memory waits overlap (a forest of a few hundred trees does not stay
  // in the cache between one scanned file and the next).
  static constexpr int kDenseLanes = 128;
  void buildDense(std::size_t firstTree, std::int32_t trees, std::int64_t blockNodes);
  // The scores of a run of blocks as their trees' values come in, in tree order: the block being
  // summed, its score so far and its trees still to come.
  struct BlockSums {
    const double* biases;
    const std::int32_t* blockTrees;
    double* scores;
    std::size_t block;
    std::int32_t left;
    double score;
  };
  // Walks count (<= kDenseLanes) dense trees of one piece count, the first line of each given,
  // and adds each one's leaf value to sums.
  void walkDense(int pieces, const DenseLine* const* trees, const double* features, int count, BlockSums& sums) const;
  std::vector<DenseLine> dense_;
  std::vector<DenseBlock> denseBlocks_;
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
// when it is given. With zeros (from standardisedZeros with the same arrays), a value of +0.0
// takes its column's result from there: rows of counts are mostly zeros.
void standardiseRow(double* features, std::size_t width, const double* mean, const double* std, const double* scale,
                    const double* zeros = nullptr);
// What standardiseRow makes of +0.0 in each column.
std::vector<double> standardisedZeros(std::size_t width, const double* mean, const double* std, const double* scale);

// Logistic function of a stage score.
double logistic(double score);

// Message for a count, root or node that the layout rules let through but that cannot be used.
inline constexpr const char* kInvalidModelValues = "[HEUR] [WARN] invalid model values type %d\n";
