#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "heuristics/ClassCascade.h"
#include "heuristics/TreeCascade.h"
#include "scanner/core/ModelVerdict.h"

// The five sub-models every heuristic model class owns: the tree cascades "t1" to "t3", the
// second opinion "s" and the namer "c", with the operations that are the same for all classes
// (paths, bundle loaders, caches). Filled on the loader's thread, then read by scan threads.
class ModelParts {
 public:
  struct Suffixes {
    const char* t1;
    const char* t2;
    const char* t3;
    const char* s;
    const char* c;
  };
  ModelParts(TreeVariant tree, ClassVariant names, int typeNumber, int featureCount, const Suffixes& suffixes);
  ModelParts(const ModelParts&) = delete;
  ModelParts& operator=(const ModelParts&) = delete;
  ~ModelParts();

  // Sub-model paths: base + each suffix.
  void setPath(const std::string& base);
  // isS non-zero loads "s"; otherwise number 1 to 3 loads that tree.
  bool loadTreeModel(const double* values, std::size_t count, int isS, int number);
  bool loadClassModel(const double* values, std::size_t count);
  // Caches: written t1, t2, t3, s, c; read s, c, t2, t3, t1 (the answer is t1's).
  void save() const;
  bool load();
  bool exists() const;

  TreeCascade& tree(int number) { return number == 2 ? t2 : number == 3 ? t3 : t1; }

  const int typeNumber;
  TreeCascade t1, t2, t3, s;
  ClassCascade c;

 private:
  Suffixes suffixes_;
};

// How one model class differs in the shared classify steps.
struct ClassifyShape {
  bool emptyRowEnds = false;     // an empty row means the file has no features
  bool rowPerSubModel = false;   // the row depends on the sub-model's names
  bool secondNameFromS = false;  // the second opinion is always named from the "s" row
  bool win64 = false;            // PE32+ image: 64-bit names
};

// What one classify did with the tree sub-models: whether "t1" was there at all, and the layer
// of the sub-model that decided (0 when none stayed valid).
struct ClassifyTrace {
  bool treeRan = false;
  std::int32_t layer = 0;
};

// A feature row as doubles for one scoring, which transforms it in place. Rows as short as the
// document and PDF models' stay on the stack, which the scan keeps in the cache, where memory
// from the heap would mostly have left it by the next file.
class ScoringRow {
 public:
  template <class Row>
  void fill(const Row& row) {
    size_ = row.size();
    data_ = size_ <= local_.size() ? local_.data() : (spill_.resize(size_), spill_.data());
    std::copy(row.begin(), row.end(), data_);
  }
  double* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::array<double, 512> local_;
  std::vector<double> spill_;
  double* data_ = nullptr;
  std::size_t size_ = 0;
};

// The classify steps shared by the document, PDF and PE models. extract(TreeCascade&) gives the
// feature row for that sub-model: a std::vector<std::int64_t> or anything with its size(),
// empty(), begin() and end().
template <class Extract>
ClassifyTrace classifyModel(ModelParts& parts, const ClassifyShape& shape, ModelVerdict& verdict,
                            std::int32_t preferred, std::vector<std::int64_t>* exportRow, bool exportSwitch,
                            bool exportOnly, Extract&& extract);

void reportBrokenTree(int number, int typeNumber);
void reportNoValidTree(int typeNumber);
void reportBrokenSecondOpinion(int typeNumber);

template <class Extract>
ClassifyTrace classifyModel(ModelParts& parts, const ClassifyShape& shape, ModelVerdict& verdict,
                            std::int32_t preferred, std::vector<std::int64_t>* exportRow, bool exportSwitch,
                            bool exportOnly, Extract&& extract) {
  verdict = ModelVerdict{};
  ClassifyTrace trace;
  std::remove_cvref_t<decltype(extract(parts.t1))> row;
  bool haveRow = false;
  ScoringRow values;
  auto refill = [&values](const auto& from) { values.fill(from); };

  if (parts.t1.loaded.load(std::memory_order_acquire)) {
    trace.treeRan = true;
    int number = 1;
    if (preferred == 2 && parts.t2.loaded.load(std::memory_order_acquire))
      number = 2;
    else if (preferred == 3)
      number = parts.t3.loaded.load(std::memory_order_acquire)   ? 3
               : parts.t2.loaded.load(std::memory_order_acquire) ? 2
                                                                 : 1;
    TreeCascade* chosen = &parts.tree(number);
    trace.layer = chosen->layer;
    row = extract(*chosen);
    haveRow = true;
    if (shape.emptyRowEnds && row.empty()) return trace;
    if (exportSwitch && exportRow != nullptr) exportRow->assign(row.begin(), row.end());
    if (exportOnly) return trace;

    refill(row);
    int level = 0;
    bool detected = false;
    for (;;) {
      scoreTreeModel(*chosen, values.data(), values.size(), level, detected, false);
      if (chosen->loaded.load(std::memory_order_acquire)) break;
      // A malformed tree took itself out of service; the next one down decides.
      reportBrokenTree(number, parts.typeNumber);
      level = 0;
      detected = false;
      if (number == 1) {
        reportNoValidTree(parts.typeNumber);
        trace.layer = 0;
        break;
      }
      number = number == 3 && parts.t2.loaded.load(std::memory_order_acquire) ? 2 : 1;
      chosen = &parts.tree(number);
      trace.layer = chosen->layer;
      if (shape.rowPerSubModel) row = extract(*chosen);
      refill(row);
    }
    verdict.level = level;
    if (detected) {
      if (parts.c.loaded.load(std::memory_order_acquire)) refill(row);
      verdict.name = nameClass(parts.c, values.data(), values.size(), shape.win64);
    }
  }

  if (!parts.s.loaded.load(std::memory_order_acquire)) return trace;
  if (!haveRow || shape.rowPerSubModel) row = extract(parts.s);
  if (row.empty()) return trace;
  refill(row);
  int sLevel = 0;
  bool sDetected = false;
  scoreTreeModel(parts.s, values.data(), values.size(), sLevel, sDetected, true);
  if (!parts.s.loaded.load(std::memory_order_acquire)) reportBrokenSecondOpinion(parts.typeNumber);
  verdict.value = static_cast<std::uint32_t>(sLevel);
  if (sDetected) {
    if (!verdict.name.empty() && !shape.secondNameFromS) {
      verdict.detail = "ST-Heur:" + verdict.name;
    } else {
      if (parts.c.loaded.load(std::memory_order_acquire)) refill(row);
      verdict.detail = "ST-Heur:" + nameClass(parts.c, values.data(), values.size(), shape.win64);
    }
  }
  return trace;
}
