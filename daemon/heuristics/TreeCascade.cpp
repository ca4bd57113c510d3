/*
 * Loads tree cascades from flat arrays of doubles, scores feature rows with them and withdraws a
 * model whose trees prove malformed. Loading walks the buffer front to back with offsets built
 * from the counts read so far, fills the model, lets prepare compile the forest and sets loaded
 * last. Scoring standardises the row, lets the filter stages end it early, then takes the highest
 * level the level stages reach. The script variant is handed to its own loader and preparation.
 */
#include "heuristics/TreeCascade.h"

#include <limits>

#include "foundation/Log.h"
#include "heuristics/ModelCache.h"
#include "heuristics/ScriptCascade.h"

namespace {
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

bool readCount(const double* values, std::int64_t at, std::int64_t& out) { return doubleToCount(values[at], out); }
}  // namespace

// Pdf rows are normalised over the names as well: 20 features and 5 names give 25 columns, where
// another variant has 20.
std::size_t TreeCascade::normalisationWidth() const {
  const std::size_t fc = featureCount > 0 ? static_cast<std::size_t>(featureCount) : 0;
  return variant == TreeVariant::Pdf ? fc + static_cast<std::size_t>(nameCount > 0 ? nameCount : 0) : fc;
}

// Stage element 0 is its number of trees and element 1 its number of node doubles. The limit is
// tested after each stage, and on false the outputs hold only partial sums.
bool sumStageCounts(const std::vector<TreeStage>& filterStages, const std::vector<TreeStage>& levelStages,
                    std::int64_t& trees, std::int64_t& nodeDoubles) {
  trees = 0;
  nodeDoubles = 0;
  for (const auto* stages : {&filterStages, &levelStages}) {
    for (const TreeStage& stage : *stages) {
      std::int64_t t = 0, n = 0;
      if (!doubleToCount(stage[0], t) || !doubleToCount(stage[1], n)) return false;
      trees += t;
      nodeDoubles += n;
      if (trees > kMaxCount || nodeDoubles > kMaxCount) return false;
    }
  }
  return true;
}

// Checks the filled fields against each other and derives what scoring needs. It does not set
// loaded; that is left to the caller once this returns true.
bool TreeCascade::prepare() {
  if (variant == TreeVariant::Script) return prepareScriptCascade(*this);
  std::int64_t trees = 0, nodeDoubles = 0;
  // The order matters: sumStageCounts fills trees and nodeDoubles, which the last two size
  // comparisons then read.
  if (featureCount < 0 || nameCount < 0 || filterStages.size() != static_cast<std::size_t>(filterStageCount) ||
      levelStages.size() != static_cast<std::size_t>(levelStageCount) ||
      !sumStageCounts(filterStages, levelStages, trees, nodeDoubles) ||
      treeRoots.size() != static_cast<std::size_t>(trees) || nodes.size() != static_cast<std::size_t>(nodeDoubles))
    return false;
  const std::size_t width = normalisationWidth();
  // These sizes must hold before standardisedZeros, which gets bare pointers and a width.
  if (mean.size() != width || std.size() != width) return false;
  if (variant == TreeVariant::Doc && scale.size() != static_cast<std::size_t>(featureCount)) return false;
  if (variant == TreeVariant::Pdf && names.size() != static_cast<std::size_t>(nameCount)) return false;
  standardZeros =
      standardisedZeros(width, mean.data(), std.data(), variant == TreeVariant::Doc ? scale.data() : nullptr);
  // Blocks are numbered with the filter stages first, then the level stages; scoreTreeModel counts
  // its blocks in the same order.
  std::vector<std::int32_t> blockTrees, blockNodes;
  for (const auto* stages : {&filterStages, &levelStages})
    for (const TreeStage& stage : *stages) {
      blockTrees.push_back(static_cast<std::int32_t>(stage[0]));
      blockNodes.push_back(static_cast<std::int32_t>(stage[1]));
    }
  return forest.build(nodes, treeRoots, blockTrees, blockNodes);
}

// Frees the arrays, so no scan may still be walking them. The variant, type number, expected
// feature count and path are kept, because later loads and takeOutOfService read them.
void clearTreeModel(TreeCascade& model) {
  model.loaded.store(false);
  model.featureCount = model.filterStageCount = model.levelStageCount = model.nameCount = 0;
  for (auto* stages : {&model.filterStages, &model.levelStages}) {
    stages->clear();
    stages->shrink_to_fit();
  }
  for (auto* array : {&model.mean, &model.std, &model.scale, &model.standardZeros, &model.treeRoots, &model.nodes}) {
    array->clear();
    array->shrink_to_fit();
  }
  model.names.clear();
  model.names.shrink_to_fit();
  model.scanLimit = 0;
  model.typedFilterStages.clear();
  model.typedFilterStages.shrink_to_fit();
  model.typeRecords.clear();
  model.typeRecords.shrink_to_fit();
  model.filterTypes.clear();
  model.forest.clear();
  if (model.variant == TreeVariant::Pe) model.layer = 0;
}

// The constant false lets a loader return the refusal directly. The model is emptied only when
// clearing is set, so the point at which a loader sets it decides which bad buffers cost the
// current model.
bool LoadRefusal::refuse() {
  if (clearing) clearTreeModel(model);
  return false;
}
// The bracket only tells in the trace which size check failed.
bool LoadRefusal::tooSmall(int bracket) {
  debugTrace("[HEUR] [WARN] buffer is too small [%d] type %d\n", bracket, model.typeNumber);
  return refuse();
}
// The format must take exactly one int, the type number.
bool LoadRefusal::say(const char* format) {
  debugTrace(format, model.typeNumber);
  return refuse();
}

// The buffer holds the leading counts, the filter stages, the level stage count, the level stages,
// the means, the stds, the scales for Doc, the tree roots and the nodes; a stage is 7 doubles. For
// Pe with 10 features, 1 filter stage and 2 level stages, the filter stages start at 3, the level
// count is at 10, the level stages start at 11, the means at 25 and the roots at 45.
bool loadTreeModel(TreeCascade& model, const double* values, std::int64_t n, bool isS, int number) {
  if (model.variant == TreeVariant::Script) return loadScriptTreeModel(model, values, n, isS, number);
  const int type = model.typeNumber;
  const TreeVariant variant = model.variant;
  LoadRefusal fail{model};

  // The number is only range-checked here, and not at all for the "s" model.
  if (!isS && (number < 1 || number > 3)) {
    debugTrace("[HEUR] [WARN] invalid model number type %d\n", type);
    return false;
  }
  if (n <= 0 || values == nullptr) return fail.tooSmall(1);

  std::int64_t layer = 0, fc = 0, nameCount = 0, nF = 0;
  std::int64_t filterAt = 0;  // offset of the first filter stage
  int stagesBracket = 0;      // bracket number of the "room for the filter stages" check
  if (variant == TreeVariant::Pe) {
    if (!readCount(values, 0, layer) || layer < 1 || layer > 7) {
      debugTrace("[HEUR] [WARN] invalid layer number type %d\n", type);
      model.layer = 0;
      return false;
    }
    // From here on a refusal also empties the model; a bad layer number above resets only the
    // layer.
    fail.clearing = true;
    if (n == 1) return fail.tooSmall(2);
    if (n == 2) return fail.tooSmall(3);
    if (!readCount(values, 1, fc) || !readCount(values, 2, nF)) return fail.say(kInvalidModelValues);
    filterAt = 3;
    stagesBracket = 4;
  } else {
    if (!readCount(values, 0, fc) || fc != model.expectedFeatureCount) {
      debugTrace("[HEUR] [WARN] fc buffer %d actual %d, fail type %d\n", truncForMessage(values[0]),
                 model.expectedFeatureCount, type);
      return false;
    }
    if (n == 1) return fail.tooSmall(2);
    if (variant == TreeVariant::Doc) {
      if (!readCount(values, 1, nF)) return fail.say(kInvalidModelValues);
      filterAt = 2;
      stagesBracket = 3;
      // Doc tests the room for its filter stages before it sets clearing, unlike Pe and Pdf, which
      // reach the same test below with clearing set.
      if (n < filterAt + 7 * nF) return fail.tooSmall(stagesBracket);
      fail.clearing = true;
    } else {
      if (!readCount(values, 1, nameCount)) return fail.say(kInvalidModelValues);
      // Each packed name takes 10 doubles from offset 2. With 4 names they fill 2 to 41, the
      // filter stage count is at 42 and the stages start at 43.
      if (n < 10 * nameCount + 2) return fail.tooSmall(3);
      fail.clearing = true;
      if (n < 10 * nameCount + 3) return fail.tooSmall(4);
      if (!readCount(values, 10 * nameCount + 2, nF)) return fail.say(kInvalidModelValues);
      filterAt = 10 * nameCount + 3;
      stagesBracket = 5;
    }
  }

  // This must come before stagesAreWhole, which reads the stages without looking at n.
  if (n < filterAt + 7 * nF) return fail.tooSmall(stagesBracket);
  auto stagesAreWhole = [&](std::int64_t at, std::int64_t count, int which) {
    for (std::int64_t s = 0; s < count; ++s) {
      std::int64_t trees = 0, nodeDoubles = 0;
      if (!readCount(values, at + 7 * s, trees) || !readCount(values, at + 7 * s + 1, nodeDoubles)) {
        debugTrace(kInvalidModelValues, type);
        return false;
      }
      // Node doubles come in groups of seven: 21 passes, 20 is refused.
      if (nodeDoubles % 7 != 0) {
        debugTrace("[HEUR] [WARN] invalid number of tree [%d] type %d\n", which, type);
        return false;
      }
    }
    return true;
  };
  if (!stagesAreWhole(filterAt, nF, 1)) return fail.refuse();
  const std::int64_t nLAt = filterAt + 7 * nF;
  if (n < nLAt + 1) return fail.tooSmall(stagesBracket + 1);
  std::int64_t nL = 0;
  if (!readCount(values, nLAt, nL)) return fail.say(kInvalidModelValues);
  const std::int64_t levelAt = nLAt + 1;
  if (n < levelAt + 7 * nL) return fail.tooSmall(stagesBracket + 2);
  if (!stagesAreWhole(levelAt, nL, 2)) return fail.refuse();

  // nameCount stays 0 except for Pdf, so this agrees with normalisationWidth.
  const std::int64_t width = fc + nameCount;
  const std::int64_t normAt = levelAt + 7 * nL;
  const std::int64_t normDoubles = variant == TreeVariant::Doc ? 3 * fc : 2 * width;
  if (n < normAt + normDoubles) return fail.tooSmall(stagesBracket + 3);
  const double* stdAt = values + normAt + width;
  for (std::int64_t i = 0; i < width; ++i)
    if (stdAt[i] == 0.0) {
      debugTrace("[HEUR] [WARN] std is not correct [1] type %d\n", type);
      return fail.refuse();
    }

  // The stages are built in locals because the totals are needed for the final size check, before
  // clearTreeModel wipes the model's own vectors.
  std::vector<TreeStage> filterStages(static_cast<std::size_t>(nF)), levelStages(static_cast<std::size_t>(nL));
  for (std::int64_t s = 0; s < nF; ++s)
    for (int i = 0; i < 7; ++i) filterStages[s][i] = values[filterAt + 7 * s + i];
  for (std::int64_t s = 0; s < nL; ++s)
    for (int i = 0; i < 7; ++i) levelStages[s][i] = values[levelAt + 7 * s + i];
  std::int64_t trees = 0, nodeDoubles = 0;
  if (!sumStageCounts(filterStages, levelStages, trees, nodeDoubles)) return fail.say(kInvalidModelValues);
  const std::int64_t rootsAt = normAt + normDoubles;
  // The size must match exactly, so surplus doubles are refused too. In the Pe example, 3 trees
  // and 70 node doubles need n to be 118.
  if (n != rootsAt + trees + nodeDoubles) {
    debugTrace("[HEUR] [WARN] buffer size is'nt correct [1] type %d\n", type);
    return fail.refuse();
  }

  // This also stores loaded as false, so a scan that starts while the fields are being filled
  // returns at level 0.
  clearTreeModel(model);
  fail.clearing = true;
  model.featureCount = static_cast<std::int32_t>(fc);
  model.nameCount = static_cast<std::int32_t>(nameCount);
  if (variant == TreeVariant::Pdf) model.names = unpackNames(values + 2, static_cast<std::size_t>(nameCount));
  if (variant == TreeVariant::Pe) model.layer = static_cast<std::int32_t>(layer);
  model.filterStageCount = static_cast<std::int32_t>(nF);
  model.levelStageCount = static_cast<std::int32_t>(nL);
  model.filterStages = std::move(filterStages);
  model.levelStages = std::move(levelStages);
  const double* at = values + normAt;
  model.mean.assign(at, at + width);
  model.std.assign(at + width, at + 2 * width);
  if (variant == TreeVariant::Doc) model.scale.assign(at + 2 * width, at + 3 * width);
  model.treeRoots.assign(values + rootsAt, values + rootsAt + trees);
  model.nodes.assign(values + rootsAt + trees, values + rootsAt + trees + nodeDoubles);
  if (!model.prepare()) return fail.say(kInvalidModelValues);
  // The store comes after prepare and pairs with the acquire load in scoreTreeModel: a scan that
  // sees true also sees the finished arrays and forest.
  model.loaded.store(true);
  return true;
}

// Only the scan that flips `loaded` rewrites the cache, so the file has one writer; the arrays
// stay for the scans still walking them.
void takeOutOfService(TreeCascade& model, int stageKind) {
  if (!model.loaded.exchange(false)) return;
  // The stage kind is only for the trace: 1 for a filter stage, 2 for a level stage.
  if (!writeAbsentCache(model.path + "ai.dat"))
    debugTrace("[HEUR] [WARN] the model that has problem did'nt open [%d] type %d\n", stageKind, model.typeNumber);
}

// The row is standardised in place, so it must not be passed in a second time. An unloaded model
// or a row narrower than the normalisation width gives level 0, undetected.
void scoreTreeModel(TreeCascade& model, double* features, std::size_t featureCount, int& level, bool& detected,
                    bool sMode) {
  level = 0;
  detected = false;
  // Script rows are scored per type record (scoreScriptTreeModel).
  if (model.variant == TreeVariant::Script || !model.loaded.load(std::memory_order_acquire)) return;
  const std::size_t width = model.normalisationWidth();
  if (featureCount < width) return;
  standardiseRow(features, width, model.mean.data(), model.std.data(),
                 model.variant == TreeVariant::Doc ? model.scale.data() : nullptr, model.standardZeros.data());

  std::int32_t treeBase = 0;
  // The index runs on through both loops: after 2 filter stages the first level stage is block 2.
  std::size_t block = 0;
  bool ok = true;
  for (const TreeStage& stage : model.filterStages) {
    const double score = model.forest.blockScore(features, featureCount, stage[2], block++, treeBase, ok);
    if (!ok) {
      takeOutOfService(model, 1);
      return;
    }
    // A NaN probability passes the filter: the comparison does not hold.
    if (logistic(score) < stage[6]) return;
  }
  // Level stages stop early only on a detection, so when they all walk dense their trees are
  // walked together: one memory wait per tree level for all of them instead of per stage.
  constexpr std::size_t kJoined = 16;
  double joinedScores[kJoined];
  bool joined = false;
  // The fixed arrays hold 16 stages; a model with more is scored stage by stage.
  if (model.levelStages.size() <= kJoined) {
    double biases[kJoined];
    for (std::size_t i = 0; i < model.levelStages.size(); ++i) biases[i] = model.levelStages[i][2];
    joined = model.forest.denseBlockScores(features, featureCount, biases, block, model.levelStages.size(),
                                           joinedScores, treeBase);
  }
  // When joined is true the scores are already there and ok keeps the true left by the filter
  // loop. joinedScores is read only in that case.
  for (std::size_t i = 0; i < model.levelStages.size(); ++i, ++block) {
    const TreeStage& stage = model.levelStages[i];
    const double score =
        joined ? joinedScores[i] : model.forest.blockScore(features, featureCount, stage[2], block, treeBase, ok);
    // An earlier stage may already have raised the level, so both outputs are reset before
    // leaving.
    if (!ok) {
      takeOutOfService(model, 2);
      level = 0;
      detected = false;
      return;
    }
    const double p = logistic(score);
    if (p >= stage[6]) {
      level = 4;
      detected = true;
      return;
    }
    // In this mode only the top threshold counts, so the level ends as 0 or 4.
    if (sMode) continue;
    // The level can rise but never fall. With thresholds 0.5, 0.7 and 0.9 in elements 3 to 5 and a
    // higher element 6, 0.8 gives level 2, a later 0.95 raises it to 3 and a later 0.6 changes
    // nothing.
    if (p >= stage[5] && level < 3)
      level = 3;
    else if (p >= stage[4] && level < 2)
      level = 2;
    else if (p >= stage[3] && level < 1)
      level = 1;
  }
  // Levels 2 and 3 count as detected; level 1 is reported without a detection.
  if (!sMode) detected = level > 1;
}
