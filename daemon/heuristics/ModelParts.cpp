/*
 * Handles five sub-models as one unit: it derives their paths from one base, fills them from
 * bundle arrays or cache files, and clears them at the end. The paths must be set before any cache
 * call, because the cache file names are built from them. The report functions trace what the
 * shared classify steps find when a cascade drops out during scoring.
 */
#include "heuristics/ModelParts.h"

#include <algorithm>
#include <limits>

#include "foundation/Log.h"
#include "heuristics/ModelCache.h"

ModelParts::ModelParts(TreeVariant tree, ClassVariant names, int typeNumber, int featureCount, const Suffixes& suffixes)
    : typeNumber(typeNumber),
      t1(tree, typeNumber, featureCount),
      t2(tree, typeNumber, featureCount),
      t3(tree, typeNumber, featureCount),
      s(tree, typeNumber, featureCount),
      c(names, typeNumber),
      suffixes_(suffixes) {}

// The owner is destroyed only after the last scan of its generation, so the arrays can go.
ModelParts::~ModelParts() {
  for (TreeCascade* model : {&t1, &t2, &t3, &s}) clearTreeModel(*model);
  clearClassModel(c);
}

void ModelParts::setPath(const std::string& base) {
  t1.path = base + suffixes_.t1;
  t2.path = base + suffixes_.t2;
  t3.path = base + suffixes_.t3;
  s.path = base + suffixes_.s;
  c.path = base + suffixes_.c;
}

// A non-zero isS wins over number. tree() maps every number but 2 and 3 to t1, so the reference is
// valid even for a number that is then refused.
bool ModelParts::loadTreeModel(const double* values, std::size_t count, int isS, int number) {
  const auto n = static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
  // A number outside 1..3 is refused (with its message) before any cascade is touched.
  return ::loadTreeModel(isS != 0 ? s : tree(number), values, n, isS != 0, number);
}

bool ModelParts::loadClassModel(const double* values, std::size_t count) {
  const auto n = static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
  return ::loadClassModel(c, values, n);
}

void ModelParts::save() const {
  for (const TreeCascade* model : {&t1, &t2, &t3, &s}) saveTreeCache(*model);
  saveClassCache(c);
}

// Only t1 decides the answer, since classifyModel enters its tree branch only when t1 is loaded.
// Without t2 or t3 it falls back to a lower tree, and without s it skips the second opinion.
bool ModelParts::load() {
  loadTreeCache(s);
  loadClassCache(c);
  loadTreeCache(t2);
  loadTreeCache(t3);
  return loadTreeCache(t1);
}

// One missing file makes the whole set count as absent.
bool ModelParts::exists() const {
  for (const std::string* path : {&t1.path, &t2.path, &t3.path, &s.path, &c.path})
    if (!cacheFileExists(*path)) return false;
  return true;
}

void reportBrokenTree(int number, int typeNumber) {
  debugTrace("[HEUR] [WARN] model t%d is wrong and it should be deleted type %d\n", number, typeNumber);
}
void reportNoValidTree(int typeNumber) { debugTrace("[HEUR] [WARN] we have'nt any valid model type %d\n", typeNumber); }
void reportBrokenSecondOpinion(int typeNumber) {
  debugTrace("[HEUR] [WARN] model s is wrong and it should be deleted type %d\n", typeNumber);
}
