#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ModelName.h"
#include "heuristics/TreeForest.h"

// The parameter layouts of the model classes' tree cascades.
enum class TreeVariant { Doc, Pdf, Pe, Script };

// One stage: tree count, node-double count, bias, level-1/2/3 thresholds, final threshold.
using TreeStage = std::array<double, 7>;

// Script variant: a filter stage that applies to one type record only: type index, tree count,
// node-double count, bias, three values carried but not read, pass threshold.
using ScriptFilterStage = std::array<double, 8>;

// Script variant: one script type, found by its extensions. Its rows have fc + extraNames
// columns, normalised with its own mean, std and scale.
struct ScriptTypeRecord {
  std::vector<ModelName> typeNames;
  std::vector<ModelName> extraNames;
  std::vector<double> mean, std, scale;
};

// A cascade of boosted decision-tree stages that turns a feature row into a level 0 to 4.
// Loaded once on the loader's thread, then read by many scan threads at once. A scan that finds
// a malformed tree only flips `loaded` (atomically): the arrays stay until the cascade is
// destroyed, which happens when no scan uses its generation any more, so clearTreeModel is for
// the loaders and the owner's destructor, never for a cascade other threads may be scoring.
class TreeCascade {
 public:
  // typeNumber ends every message; expectedFeatureCount is the feature source's count (DOC and
  // PDF; the PE variant takes any fc).
  TreeCascade(TreeVariant variant, int typeNumber, int expectedFeatureCount = 0)
      : variant(variant), typeNumber(typeNumber), expectedFeatureCount(expectedFeatureCount) {}
  TreeCascade(const TreeCascade&) = delete;
  TreeCascade& operator=(const TreeCascade&) = delete;

  const TreeVariant variant;
  const int typeNumber;
  const int expectedFeatureCount;

  std::string path;
  std::atomic<bool> loaded{false};
  std::int32_t featureCount = 0;
  std::int32_t filterStageCount = 0;
  std::int32_t levelStageCount = 0;
  std::vector<TreeStage> filterStages;
  std::vector<TreeStage> levelStages;
  std::vector<double> mean;
  std::vector<double> std;
  std::vector<double> scale;          // DOC only
  std::vector<double> standardZeros;  // what the standardising makes of a zero, per column
  std::vector<double> treeRoots;
  std::vector<double> nodes;
  std::int32_t nameCount = 0;  // PDF only
  std::vector<ModelName> names;
  std::int32_t layer = 0;  // PE only
  // Script only: bytes the extractor reads (0 = all), the typed filter stages (filterStages
  // stays empty), one type record per level stage, and each filter stage's type index (-1 for
  // a negative one, which no row matches).
  std::int32_t scanLimit = 0;
  std::vector<ScriptFilterStage> typedFilterStages;
  std::vector<ScriptTypeRecord> typeRecords;
  std::vector<std::int32_t> filterTypes;

  // How many leading values of a row are standardised: fc, or fc + m for PDF.
  std::size_t normalisationWidth() const;

  // Checks counts, derives T and N and compiles the nodes. False when the arrays cannot be
  // scored safely; prints nothing.
  bool prepare();

  TreeForest forest;
};

// T and N of a set of stages, with every count checked. False for a count that is not a usable
// integer or a sum beyond int32.
bool sumStageCounts(const std::vector<TreeStage>& filterStages, const std::vector<TreeStage>& levelStages,
                    std::int64_t& trees, std::int64_t& nodeDoubles);

// How a bundle loader refuses an entry: its message (format with the type number) and, once the
// checks that leave the sub-model untouched have passed (clearing set), the sub-model cleared.
struct LoadRefusal {
  TreeCascade& model;
  bool clearing = false;
  bool refuse();
  bool tooSmall(int bracket);
  bool say(const char* format);
};

// Loads "t1".."t3" (isS false, number 1 to 3) or "s" (isS true) from one bundle entry.
bool loadTreeModel(TreeCascade& model, const double* values, std::int64_t count, bool isS, int number);

// Scores one row (transformed in place). A row shorter than the normalisation width is not read
// and scores level 0. After the call, loaded false means the cascade proved malformed.
void scoreTreeModel(TreeCascade& model, double* features, std::size_t featureCount, int& level, bool& detected,
                    bool sMode);

void clearTreeModel(TreeCascade& model);

// A malformed tree found while scoring takes the cascade out of service for the rest of the
// generation; stageKind 1 (filter) or 2 (level) numbers the message when the cache can't be
// rewritten.
void takeOutOfService(TreeCascade& model, int stageKind);
