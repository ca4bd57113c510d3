/*
 * Loads a script model from a flat array of doubles and scores feature rows with it. The loader
 * checks the array's layout before it fills the model and sets the loaded flag last; the scorer
 * reports nothing until it sees that flag. An extension is first turned into a row number, which
 * picks the type record, the level stage and the filter stages used for scoring. The forest holds
 * the filter blocks first and the level blocks after them, so each walk over blocks must keep that
 * order.
 */
#include "heuristics/ScriptCascade.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/Log.h"

namespace {
// Totals are held to the int32 range because the per-block counts are later narrowed to int32 for
// the forest.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kFilterWidth = 8;
constexpr std::int64_t kLevelWidth = 7;
constexpr std::int64_t kNameDoubles = 10;

// Walks the block counts of the stages in forest order: filter stages, then level stages.
template <class Visit>
bool forEachBlock(const std::vector<ScriptFilterStage>& filterStages, const std::vector<TreeStage>& levelStages,
                  Visit&& visit) {
  // A filter stage starts with its type index, so its tree and node counts sit in slots 1 and 2; a
  // level stage has no index and keeps them in slots 0 and 1. An unusable count or a refusal by
  // the visitor ends the walk.
  for (const ScriptFilterStage& stage : filterStages) {
    std::int64_t t = 0, n = 0;
    if (!doubleToCount(stage[1], t) || !doubleToCount(stage[2], n) || !visit(t, n)) return false;
  }
  for (const TreeStage& stage : levelStages) {
    std::int64_t t = 0, n = 0;
    if (!doubleToCount(stage[0], t) || !doubleToCount(stage[1], n) || !visit(t, n)) return false;
  }
  return true;
}

std::string lowerName(const ModelName& name) {
  // strnlen stops at the array's end, so a name that fills it without a terminator is still read
  // within bounds.
  std::string text(name.data(), strnlen(name.data(), name.size()));
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}
}  // namespace

bool sumScriptStageCounts(const std::vector<ScriptFilterStage>& filterStages, const std::vector<TreeStage>& levelStages,
                          std::int64_t& trees, std::int64_t& nodeDoubles) {
  trees = 0;
  nodeDoubles = 0;
  return forEachBlock(filterStages, levelStages, [&](std::int64_t t, std::int64_t n) {
    trees += t;
    nodeDoubles += n;
    // Testing after each block stops the walk at the first one that takes either total out of
    // range.
    return trees <= kMaxCount && nodeDoubles <= kMaxCount;
  });
}

bool prepareScriptCascade(TreeCascade& model) {
  if (model.featureCount < 0 || model.typedFilterStages.size() != static_cast<std::size_t>(model.filterStageCount) ||
      model.levelStages.size() != static_cast<std::size_t>(model.levelStageCount) ||
      model.typeRecords.size() != model.levelStages.size())
    return false;
  for (const ScriptTypeRecord& record : model.typeRecords) {
    // A type's row is the common features followed by its own extra ones: with featureCount 100
    // and 3 extra names, mean, std and scale must each hold 103 values.
    const std::size_t width = static_cast<std::size_t>(model.featureCount) + record.extraNames.size();
    if (record.mean.size() != width || record.std.size() != width || record.scale.size() != width) return false;
  }
  std::vector<std::int32_t> types;
  for (const ScriptFilterStage& stage : model.typedFilterStages) {
    // Negative indices stay (they never match a row); anything else must name a record.
    if (!std::isfinite(stage[0]) || stage[0] >= static_cast<double>(model.levelStageCount)) return false;
    // Negatives are mapped before the cast because truncation would turn -0.5 into 0 and tie the
    // stage to the first type. An index of 1.9 becomes 1.
    types.push_back(stage[0] < 0.0 ? -1 : static_cast<std::int32_t>(stage[0]));
  }
  std::int64_t trees = 0, nodeDoubles = 0;
  std::vector<std::int32_t> blockTrees, blockNodes;
  const bool counted = forEachBlock(model.typedFilterStages, model.levelStages, [&](std::int64_t t, std::int64_t n) {
    trees += t;
    nodeDoubles += n;
    // The narrowing comes before the range check, but the narrowed values are used only when the
    // totals pass it, and then each count fits too.
    blockTrees.push_back(static_cast<std::int32_t>(t));
    blockNodes.push_back(static_cast<std::int32_t>(n));
    return trees <= kMaxCount && nodeDoubles <= kMaxCount;
  });
  if (!counted || model.treeRoots.size() != static_cast<std::size_t>(trees) ||
      model.nodes.size() != static_cast<std::size_t>(nodeDoubles))
    return false;
  // The block counts now add up exactly to the sizes of treeRoots and nodes, so the forest can
  // divide both arrays among the blocks.
  if (!model.forest.build(model.nodes, model.treeRoots, blockTrees, blockNodes)) return false;
  model.filterTypes = std::move(types);
  return true;
}

// The array holds the feature count, scan limit and filter stage count, then the filter stages,
// the level stage count, the level stages, one type record per level stage, the tree roots and the
// nodes. Each length is checked before the values it covers are read, and tooSmall's number tells
// which check failed. With two filter stages, they fill indices 3 to 18, the level stage count is
// at 19 and the level stages start at 20.
bool loadScriptTreeModel(TreeCascade& model, const double* values, std::int64_t n, bool isS, int number) {
  const int type = model.typeNumber;
  LoadRefusal fail{model};

  if (!isS && (number < 1 || number > 3)) return fail.say("[HEUR] [WARN] invalid model number type %d\n");
  if (n <= 0 || values == nullptr) return fail.tooSmall(1);
  std::int64_t fc = 0;
  if (!doubleToCount(values[0], fc) || fc != model.expectedFeatureCount) {
    debugTrace("[HEUR] [WARN] fc buffer %d actual %d, fail type %d\n", truncForMessage(values[0]),
               model.expectedFeatureCount, type);
    return false;
  }
  if (n == 1) return fail.tooSmall(2);
  if (n == 2) return fail.tooSmall(3);
  // Negative or unusable counts are refused before they size anything.
  std::int64_t nF = 0;
  if (!doubleToCount(values[2], nF)) return fail.say(kInvalidModelValues);
  if (n < kFilterWidth * nF + 3) return fail.tooSmall(4);
  fail.clearing = true;

  const std::int64_t filterAt = 3;
  for (std::int64_t s = 0; s < nF; ++s) {
    std::int64_t trees = 0, nodeDoubles = 0;
    const double* stage = values + filterAt + kFilterWidth * s;
    if (!doubleToCount(stage[1], trees) || !doubleToCount(stage[2], nodeDoubles)) return fail.say(kInvalidModelValues);
    // Node doubles must come in whole groups of seven: 21 passes, 22 is refused.
    if (nodeDoubles % 7 != 0) return fail.say("[HEUR] [WARN] invalid number of tree [1] type %d\n");
  }
  const std::int64_t nLAt = filterAt + kFilterWidth * nF;
  if (n < nLAt + 1) return fail.tooSmall(5);
  std::int64_t nL = 0;
  if (!doubleToCount(values[nLAt], nL)) return fail.say(kInvalidModelValues);
  // The type indices need a second pass because nL, their upper bound, is stored behind the filter
  // stages. With nL at 3, an index of 2 passes and 3 is refused; negative ones pass.
  for (std::int64_t s = 0; s < nF; ++s) {
    const double index = values[filterAt + kFilterWidth * s];
    if (!std::isfinite(index) || index >= static_cast<double>(nL))
      return fail.say("[HEUR] [WARN] invalid idx number type %d\n");
  }
  const std::int64_t levelAt = nLAt + 1;
  if (n < levelAt + kLevelWidth * nL) return fail.tooSmall(6);
  for (std::int64_t s = 0; s < nL; ++s) {
    std::int64_t trees = 0, nodeDoubles = 0;
    const double* stage = values + levelAt + kLevelWidth * s;
    if (!doubleToCount(stage[0], trees) || !doubleToCount(stage[1], nodeDoubles)) return fail.say(kInvalidModelValues);
    if (nodeDoubles % 7 != 0) return fail.say("[HEUR] [WARN] invalid number of tree [2] type %d\n");
  }

  // nL is bounded by the entry's size here, so the records can be allocated.
  std::vector<ScriptTypeRecord> records(static_cast<std::size_t>(nL));
  // Records vary in length, so this cursor is the only way to find the next one, and after the
  // last it points at the tree roots. With fc 100, two type names and one extra name, a record
  // takes 1 + 20 + 1 + 10 + 3 * 101 = 335 doubles.
  std::int64_t at = levelAt + kLevelWidth * nL;
  for (ScriptTypeRecord& record : records) {
    std::int64_t a = 0, b = 0;
    if (n < at + 1) return fail.tooSmall(7);
    if (!doubleToCount(values[at], a)) return fail.say(kInvalidModelValues);
    if (n < at + 1 + kNameDoubles * a) return fail.tooSmall(8);
    record.typeNames = unpackNames(values + at + 1, static_cast<std::size_t>(a));
    at += 1 + kNameDoubles * a;
    if (n < at + 1) return fail.tooSmall(9);
    if (!doubleToCount(values[at], b)) return fail.say(kInvalidModelValues);
    if (n < at + 1 + kNameDoubles * b) return fail.tooSmall(10);
    record.extraNames = unpackNames(values + at + 1, static_cast<std::size_t>(b));
    at += 1 + kNameDoubles * b;
    const std::int64_t width = fc + b;
    if (n < at + 3 * width) return fail.tooSmall(11);
    // The three arrays lie back to back, so mean[width + i] is the std of feature i.
    const double* mean = values + at;
    for (std::int64_t i = 0; i < width; ++i)
      if (mean[width + i] == 0.0) return fail.say("[HEUR] [WARN] std is not correct [0] type %d\n");
    record.mean.assign(mean, mean + width);
    record.std.assign(mean + width, mean + 2 * width);
    record.scale.assign(mean + 2 * width, mean + 3 * width);
    at += 3 * width;
  }

  std::vector<ScriptFilterStage> filterStages(static_cast<std::size_t>(nF));
  std::vector<TreeStage> levelStages(static_cast<std::size_t>(nL));
  for (std::int64_t s = 0; s < nF; ++s)
    for (std::int64_t i = 0; i < kFilterWidth; ++i) filterStages[s][i] = values[filterAt + kFilterWidth * s + i];
  for (std::int64_t s = 0; s < nL; ++s)
    for (std::int64_t i = 0; i < kLevelWidth; ++i) levelStages[s][i] = values[levelAt + kLevelWidth * s + i];
  std::int64_t trees = 0, nodeDoubles = 0;
  if (!sumScriptStageCounts(filterStages, levelStages, trees, nodeDoubles)) return fail.say(kInvalidModelValues);
  // The size must match exactly, so trailing values are refused as well as missing ones, and the
  // copies of roots and nodes below stay inside the array.
  if (n != at + trees + nodeDoubles) return fail.say("[HEUR] [WARN] buffer size is'nt correct [1] type %d\n");
  // The scan limit becomes an integer; only values an int32 holds can.
  const double limit = values[1];
  // The bounds lie one outside the int32 range because the cast drops the fraction: 2147483647.5
  // still fits, 2147483648 does not.
  if (!std::isfinite(limit) || limit <= static_cast<double>(std::numeric_limits<std::int32_t>::min()) - 1.0 ||
      limit >= static_cast<double>(kMaxCount) + 1.0)
    return fail.say(kInvalidModelValues);

  // Everything so far was built in locals, so no part of the new entry reaches the model before
  // these checks have passed.
  clearTreeModel(model);
  model.featureCount = static_cast<std::int32_t>(fc);
  model.scanLimit = static_cast<std::int32_t>(limit);
  model.filterStageCount = static_cast<std::int32_t>(nF);
  model.levelStageCount = static_cast<std::int32_t>(nL);
  model.typedFilterStages = std::move(filterStages);
  model.levelStages = std::move(levelStages);
  model.typeRecords = std::move(records);
  model.treeRoots.assign(values + at, values + at + trees);
  model.nodes.assign(values + at + trees, values + at + trees + nodeDoubles);
  if (!model.prepare()) return fail.say(kInvalidModelValues);
  // Set last, and paired with the scorer's acquire load, so a thread that sees true also sees the
  // fields filled above.
  model.loaded.store(true);
  return true;
}

// Only the stored names are lowered, so the caller must pass a lower-case extension: "js" finds a
// stored "JS", but "JS" finds nothing. The first matching record wins, and name receives the
// stored spelling.
int findScriptType(const TreeCascade& model, const std::string& extension, std::string* name) {
  for (std::size_t r = 0; r < model.typeRecords.size(); ++r)
    for (const ModelName& stored : model.typeRecords[r].typeNames)
      if (lowerName(stored) == extension) {
        if (name) name->assign(stored.data(), strnlen(stored.data(), stored.size()));
        return static_cast<int>(r);
      }
  return -1;
}

void scoreScriptTreeModel(TreeCascade& model, double* features, std::size_t featureCount, int& level, bool& detected,
                          bool sMode, int row) {
  level = 0;
  detected = false;
  if (!model.loaded.load(std::memory_order_acquire)) return;
  if (row < 0 || static_cast<std::size_t>(row) >= model.typeRecords.size()) return;
  const ScriptTypeRecord& record = model.typeRecords[static_cast<std::size_t>(row)];
  const std::size_t width = static_cast<std::size_t>(model.featureCount) + record.extraNames.size();
  if (featureCount < width) return;
  // The row is standardised in place, so the caller's buffer is changed and must not be scored a
  // second time.
  standardiseRow(features, width, record.mean.data(), record.std.data(), record.scale.data());

  std::int32_t treeBase = 0;
  std::size_t block = 0;
  bool ok = true;
  for (std::size_t s = 0; s < model.typedFilterStages.size(); ++s, ++block) {
    // Stages of other types are skipped, but their trees still move the positions on.
    if (model.filterTypes[s] != row) {
      treeBase += model.forest.blockTreeCount(block);
      continue;
    }
    const ScriptFilterStage& stage = model.typedFilterStages[s];
    const double score = model.forest.blockScore(features, featureCount, stage[3], block, treeBase, ok);
    if (!ok) {
      takeOutOfService(model, 1);
      return;
    }
    // One filter stage below its threshold ends the scoring with level 0, so the row has to pass
    // all filter stages of its type.
    if (logistic(score) < stage[7]) return;
  }
  // block now stands at the first level block. Each type has one, so row 2 steps over two blocks
  // and their trees.
  for (int s = 0; s < row; ++s) treeBase += model.forest.blockTreeCount(block++);
  const TreeStage& stage = model.levelStages[static_cast<std::size_t>(row)];
  const double p = logistic(model.forest.blockScore(features, featureCount, stage[2], block, treeBase, ok));
  if (!ok) {
    takeOutOfService(model, 2);
    return;
  }
  // The top level is decided before sMode is looked at, so in that mode the result is either 4 or
  // 0.
  if (p >= stage[6]) {
    level = 4;
    detected = true;
    return;
  }
  if (sMode) return;
  // Thresholds are tried from the highest down. With 0.5, 0.7 and 0.9 in slots 3 to 5, a p of 0.75
  // gives level 2 and a detection, while 0.6 gives level 1 and none.
  level = p >= stage[5] ? 3 : p >= stage[4] ? 2 : p >= stage[3] ? 1 : 0;
  detected = level > 1;
}
