// A model entry from a signature bundle must load or be refused cleanly, and whatever loads must
// score or name any row without reading outside its arrays; a loaded model must also survive its
// cache file. The first byte picks the sub-model kind; each further byte becomes one double (small
// integers mostly, so counts that fit the layout are easy to reach, plus NaN, infinities, huge
// values and raw doubles).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "heuristics/ClassCascade.h"
#include "heuristics/ModelCache.h"
#include "heuristics/TreeCascade.h"
#include "model_values.h"
#include "support/ScratchDirectory.h"

namespace {

const std::string& cachePath() {
  static const std::string path = fuzzScratchDirectory() + "/model_";
  return path;
}

void tree(TreeVariant variant, int type, int expected, const std::vector<double>& values) {
  TreeCascade model(variant, type, expected);
  model.path = cachePath();
  if (!loadTreeModel(model, values.data(), static_cast<std::int64_t>(values.size()), values.size() % 2, 1)) {
    if (model.loaded) abort();
    return;
  }
  for (size_t extra : {size_t{0}, size_t{3}}) {
    std::vector<double> row = rowFrom(values, model.normalisationWidth() + extra);
    int level = -1;
    bool detected = false;
    scoreTreeModel(model, row.data(), row.size(), level, detected, false);
    if (level < 0 || level > 4 || (detected && level < 2)) abort();
  }
  if (!model.loaded) return;
  saveTreeCache(model);
  TreeCascade reloaded(variant, type, expected);
  reloaded.path = model.path;
  if (!loadTreeCache(reloaded) || !reloaded.loaded) abort();
}

void namer(ClassVariant variant, int type, const std::vector<double>& values) {
  ClassCascade model(variant, type);
  model.path = cachePath();
  if (!loadClassModel(model, values.data(), static_cast<std::int64_t>(values.size()))) {
    if (model.loaded) abort();
    return;
  }
  std::vector<double> row = rowFrom(values, static_cast<size_t>(model.featureSize) + 2);
  if (nameClass(model, row.data(), row.size(), true).size() > 64) abort();
  if (!model.loaded) return;
  saveClassCache(model);
  ClassCascade reloaded(variant, type);
  reloaded.path = model.path;
  if (!loadClassCache(reloaded) || !reloaded.loaded) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<double> values = decode(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      tree(TreeVariant::Doc, 2, 264, values);
      break;
    case 1:
      tree(TreeVariant::Pdf, 4, 15, values);
      break;
    case 2:
      tree(TreeVariant::Pe, 0, 0, values);
      break;
    case 3:
      namer(ClassVariant::Doc, 2, values);
      break;
    case 4:
      namer(ClassVariant::Pdf, 4, values);
      break;
    case 5:
      namer(ClassVariant::Pe, 0, values);
      break;
    default:
      namer(ClassVariant::Script, 3, values);
      break;
  }
  return 0;
}
