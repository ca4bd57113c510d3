/*
 * Loads a class namer from one flat array of doubles and uses it to turn a feature row into a
 * verdict name. loadClassModel checks the array section by section, fills the model and has
 * prepare compile the trees into forest blocks, classes first and confirmation stages after them.
 * nameClass standardises the row, scores every class, compares the winner's share with its
 * threshold and lets the winner's confirmation stages overrule it in favour of class 0. Both
 * scoring passes share a running tree index that has to follow the block order. Setting loaded
 * last publishes a model to the scan threads, and a failed walk goes through takeOutOfService.
 */
#include "heuristics/ClassCascade.h"

#include <cmath>
#include <limits>

#include "foundation/Log.h"
#include "heuristics/ModelCache.h"

namespace {
// Totals are held to the int32 range because tree indices and block sizes are later narrowed to
// int32.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// The number printed when the buffer is too short for its header; the later sections print the
// next three. For Doc that is 7 for the header, 8 for the class section, 9 for the stages and 10
// for the normalisation arrays.
int firstBracket(ClassVariant variant) {
  switch (variant) {
    case ClassVariant::Doc:
      return 7;
    case ClassVariant::Pdf:
      return 9;
    case ClassVariant::Pe:
      return 8;
    case ClassVariant::Script:
      return 12;
  }
  return 0;
}

std::string genericName(ClassVariant variant, bool win64) {
  switch (variant) {
    case ClassVariant::Doc:
      return "HEUR:Malware.DOC.Gen";
    case ClassVariant::Pdf:
      return "HEUR:Malware.PDF.Gen";
    case ClassVariant::Pe:
      return win64 ? "HEUR:Malware.Win64.Gen" : "HEUR:Malware.Win32.Gen";
    case ClassVariant::Script:
      break;  // the script class never asks its namer
  }
  return std::string();
}

// Adds to the totals instead of resetting them, so that class records and confirmation stages can
// be summed by two calls in a row. The limit is tested after each record, before the sums can grow
// far past it.
bool addRecordCounts(const std::vector<ClassRecord>& records, std::int64_t& trees, std::int64_t& nodeDoubles) {
  for (const ClassRecord& record : records) {
    std::int64_t t = 0, n = 0;
    if (!doubleToCount(record[0], t) || !doubleToCount(record[1], n)) return false;
    trees += t;
    nodeDoubles += n;
    if (trees > kMaxCount || nodeDoubles > kMaxCount) return false;
  }
  return true;
}
}  // namespace

bool sumGroupSizes(const std::vector<std::int32_t>& groupSizes, std::int64_t& stages) {
  stages = 0;
  for (std::int32_t size : groupSizes) {
    if (size < 0) return false;
    stages += size;
    if (stages > kMaxCount) return false;
  }
  return true;
}

bool sumClassCounts(const std::vector<ClassRecord>& classRecords, const std::vector<std::int32_t>& groupSizes,
                    const std::vector<ClassRecord>& confirmStages, std::int64_t& trees, std::int64_t& nodeDoubles) {
  trees = nodeDoubles = 0;
  std::int64_t stages = 0;
  // The order matters: sumGroupSizes fills stages before it is compared, and the comparison
  // ensures that each stage a group refers to has a record.
  return sumGroupSizes(groupSizes, stages) && static_cast<std::size_t>(stages) == confirmStages.size() &&
         addRecordCounts(classRecords, trees, nodeDoubles) && addRecordCounts(confirmStages, trees, nodeDoubles);
}

bool ClassCascade::prepare() {
  const std::size_t k = classCount > 0 ? static_cast<std::size_t>(classCount) : 0;
  std::int64_t trees = 0, nodeDoubles = 0;
  if (featureSize <= 0 || classCount < 1 || names.size() != k || classRecords.size() != k || groupSizes.size() != k ||
      !sumClassCounts(classRecords, groupSizes, confirmStages, trees, nodeDoubles) ||
      treeRoots.size() != static_cast<std::size_t>(trees) || nodes.size() != static_cast<std::size_t>(nodeDoubles))
    return false;
  const std::size_t fs = static_cast<std::size_t>(featureSize);
  if (mean.size() != fs || std.size() != fs || (hasScale() && scale.size() != fs)) return false;
  standardZeros = standardisedZeros(fs, mean.data(), std.data(), hasScale() ? scale.data() : nullptr);
  std::vector<std::int32_t> blockTrees, blockNodes;
  // Block numbers follow this order: class i is block i and confirmation stage s is block
  // classCount + s. nameClass relies on it when it asks for block K + stage.
  for (const auto* records : {&classRecords, &confirmStages})
    for (const ClassRecord& record : *records) {
      blockTrees.push_back(static_cast<std::int32_t>(record[0]));
      blockNodes.push_back(static_cast<std::int32_t>(record[1]));
    }
  return forest.build(nodes, treeRoots, blockTrees, blockNodes);
}

void clearClassModel(ClassCascade& model) {
  // Frees the arrays, which nameClass reads without a lock, so no naming may still be running on
  // the model.
  model.loaded.store(false);
  model.featureSize = model.classCount = 0;
  model.names.clear();
  model.names.shrink_to_fit();
  for (auto* records : {&model.classRecords, &model.confirmStages}) {
    records->clear();
    records->shrink_to_fit();
  }
  model.groupSizes.clear();
  model.groupSizes.shrink_to_fit();
  for (auto* array : {&model.mean, &model.std, &model.scale, &model.standardZeros, &model.treeRoots, &model.nodes}) {
    array->clear();
    array->shrink_to_fit();
  }
  model.forest.clear();
}

// Everything is parsed into locals and checked first, so a rejected buffer leaves the current
// model as it was. Only a failure in prepare, after the old model is cleared, leaves the model
// empty.
bool loadClassModel(ClassCascade& model, const double* values, std::int64_t count) {
  const int type = model.typeNumber;
  const int k = firstBracket(model.variant);
  auto tooSmall = [&](int bracket) {
    debugTrace("[HEUR] [WARN] buffer is too small [%d] type %d\n", bracket, type);
    return false;
  };
  auto invalid = [&]() {
    debugTrace(kInvalidModelValues, type);
    return false;
  };
  if (count <= 1 || values == nullptr) return tooSmall(k);
  std::int64_t fs = 0, classes = 0;
  // Truncation makes 0.9 count as 0, which is refused here. NaN and infinities skip this test and
  // are left to doubleToCount.
  if (std::isfinite(values[0]) && std::trunc(values[0]) <= 0.0) {
    debugTrace("[HEUR] [WARN] wrong feature size type %d\n", type);
    return false;
  }
  if (!doubleToCount(values[0], fs)) return invalid();
  // At least two classes are needed; 1.9 truncates to 1 and is refused.
  if (std::isfinite(values[1]) && std::trunc(values[1]) <= 1.0) {
    debugTrace("[HEUR] [WARN] wrong class numbers type %d\n", type);
    return false;
  }
  if (!doubleToCount(values[1], classes)) return invalid();
  // Each class takes 15 doubles: 10 for the name, 4 for the record and 1 for the group size. With
  // 3 classes, names start at 2, records at 32, group sizes at 44 and stages at 47.
  if (count < 15 * classes + 2) return tooSmall(k + 1);

  const std::size_t K = static_cast<std::size_t>(classes);
  std::vector<ModelName> names = unpackNames(values + 2, K);
  std::vector<ClassRecord> records(K);
  std::vector<std::int32_t> groups(K);
  const double* recordsAt = values + 2 + 10 * classes;
  const double* groupsAt = recordsAt + 4 * classes;
  for (std::size_t i = 0; i < K; ++i) {
    for (int j = 0; j < 4; ++j) records[i][j] = recordsAt[4 * i + j];
    std::int64_t size = 0;
    if (!doubleToCount(groupsAt[i], size)) return invalid();
    groups[i] = static_cast<std::int32_t>(size);
  }
  std::int64_t stages = 0;
  if (!sumGroupSizes(groups, stages)) return invalid();
  const std::int64_t stagesAt = 2 + 15 * classes;
  if (count < stagesAt + 4 * stages) return tooSmall(k + 2);
  // Continuing with 3 classes and group sizes 0, 2 and 1, the 3 stages take 12 doubles and the
  // normalisation arrays start at 59. With 100 features and no scale array the tree roots then
  // start at 259.
  const std::int64_t normAt = stagesAt + 4 * stages;
  const std::int64_t normDoubles = (model.hasScale() ? 3 : 2) * fs;
  if (count < normAt + normDoubles) return tooSmall(k + 3);
  for (std::int64_t i = 0; i < fs; ++i)
    if (values[normAt + fs + i] == 0.0) {
      debugTrace("[HEUR] [WARN] std is not correct [2] type %d\n", type);
      return false;
    }
  std::vector<ClassRecord> confirm(static_cast<std::size_t>(stages));
  for (std::int64_t s = 0; s < stages; ++s)
    for (int j = 0; j < 4; ++j) confirm[s][j] = values[stagesAt + 4 * s + j];
  std::int64_t trees = 0, nodeDoubles = 0;
  if (!sumClassCounts(records, groups, confirm, trees, nodeDoubles)) return invalid();
  const std::int64_t rootsAt = normAt + normDoubles;
  // The length must match exactly, so trailing doubles are refused just like missing ones.
  if (count != rootsAt + trees + nodeDoubles) {
    debugTrace("[HEUR] [WARN] buffer size is'nt correct [2] type %d\n", type);
    return false;
  }

  clearClassModel(model);
  model.featureSize = static_cast<std::int32_t>(fs);
  model.classCount = static_cast<std::int32_t>(classes);
  model.names = std::move(names);
  model.classRecords = std::move(records);
  model.groupSizes = std::move(groups);
  model.confirmStages = std::move(confirm);
  const double* at = values + normAt;
  model.mean.assign(at, at + fs);
  model.std.assign(at + fs, at + 2 * fs);
  if (model.hasScale()) model.scale.assign(at + 2 * fs, at + 3 * fs);
  model.treeRoots.assign(values + rootsAt, values + rootsAt + trees);
  model.nodes.assign(values + rootsAt + trees, values + rootsAt + trees + nodeDoubles);
  if (!model.prepare()) {
    clearClassModel(model);
    return invalid();
  }
  // Set only after the arrays and the forest are complete, so a thread that sees it true in
  // nameClass also sees the finished model.
  model.loaded.store(true);
  return true;
}

namespace {
// The walk that failed already printed why. In both cases the namer stops answering; the arrays
// stay for the namings still walking them.
void takeOutOfService(ClassCascade& model, bool inConfirmation) {
  const int type = model.typeNumber;
  debugTrace("[HEUR] [WARN] model c is wrong and it should be deleted [%d] type %d\n", inConfirmation ? 2 : 1, type);
  std::lock_guard<std::mutex> lock(model.cacheWriteMutex);
  // Several threads can fail on the same tree; the check under the lock lets the later ones leave
  // without rewriting the cache.
  if (!model.loaded.load()) return;  // another naming already took it out
  const bool written = writeAbsentCache(model.path + "ai.dat");
  // After a class ensemble failure the flag drops even if the cache could not be written. After a
  // confirmation failure it drops only when the write succeeded.
  if (written || !inConfirmation) model.loaded.store(false);
  if (!written)
    debugTrace("[HEUR] [WARN] the model that has problem did'nt open [%d] type %d\n", inConfirmation ? 4 : 3, type);
}
}  // namespace

std::string nameClass(ClassCascade& model, double* features, std::size_t featureCount, bool win64) {
  const std::string generic = genericName(model.variant, win64);
  if (!model.loaded.load(std::memory_order_acquire)) return generic;
  const std::size_t fs = static_cast<std::size_t>(model.featureSize);
  // A longer row is accepted, but a shorter one gets the generic name before anything in it is
  // changed.
  if (featureCount < fs) return generic;
  // Overwrites the caller's row, so the same row must not be passed in twice.
  standardiseRow(features, fs, model.mean.data(), model.std.data(), model.hasScale() ? model.scale.data() : nullptr,
                 model.standardZeros.data());
  auto nameOf = [&](std::size_t i) {
    std::string name(model.names[i].data());
    if (win64) {
      const std::size_t at = name.find("Win32");
      if (at != std::string::npos) name.replace(at, 5, "Win64");
    }
    return name;
  };

  const std::size_t K = static_cast<std::size_t>(model.classCount);
  // Index of the next block's first tree, carried from block to block. It has to stand past all
  // class trees when the confirmation stages begin.
  std::int32_t treeBase = 0;
  bool ok = true;
  // An exponential is never below 0, so starting at -1 lets even a score that underflows to 0
  // become the first best. Ties keep the lower class.
  double best = -1.0, total = 0.0;
  std::size_t bestClass = 0;
  // Every class is scored, so when all walk dense their trees are walked together.
  std::vector<double> biases(K), scores(K);
  for (std::size_t i = 0; i < K; ++i) biases[i] = model.classRecords[i][2];
  const bool joined =
      model.forest.denseBlockScores(features, featureCount, biases.data(), 0, K, scores.data(), treeBase);
  for (std::size_t i = 0; i < K; ++i) {
    const double score =
        joined ? scores[i] : model.forest.blockScore(features, featureCount, model.classRecords[i][2], i, treeBase, ok);
    if (!ok) {
      takeOutOfService(model, false);
      return generic;
    }
    const double e = std::exp(score);
    total += e;
    if (e > best) {
      best = e;
      bestClass = i;
    }
  }
  // Scores 0, 2 and 1 give exponentials of about 1, 7.39 and 2.72, so class 1 wins with a share of
  // about 0.665. A threshold of 0.7 sends the result to class 0, while 0.6 keeps class 1. A NaN
  // share fails the comparison and keeps the winner.
  const double share = best / total;
  if (bestClass == 0 || model.classRecords[bestClass][3] > share) return nameOf(0);
  if (model.groupSizes[bestClass] <= 0) return nameOf(bestClass);

  std::size_t stage = 0;
  // Stages are stored group after group, so the sizes before the winner give its first stage. With
  // sizes 0, 2 and 1 and winner 2, stage starts at 2 and end is 3.
  for (std::size_t i = 0; i < bestClass; ++i) stage += static_cast<std::size_t>(model.groupSizes[i]);
  // Skips the trees of the stages that belong to earlier classes; without this the winner's stages
  // would start from the wrong roots.
  for (std::size_t s = 0; s < stage; ++s) treeBase += static_cast<std::int32_t>(model.confirmStages[s][0]);
  const std::size_t end = stage + static_cast<std::size_t>(model.groupSizes[bestClass]);
  // One stage above its threshold is enough to return class 0. A score of 0 gives a probability of
  // 0.5, which vetoes at a threshold of 0.4 but not at 0.5.
  for (; stage < end; ++stage) {
    const ClassRecord& record = model.confirmStages[stage];
    const double score = model.forest.blockScore(features, featureCount, record[2], K + stage, treeBase, ok);
    if (!ok) {
      takeOutOfService(model, true);
      return generic;
    }
    // A NaN probability does not veto.
    if (logistic(score) > record[3]) return nameOf(0);
  }
  return nameOf(bestClass);
}
