#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "heuristics/ModelName.h"
#include "heuristics/TreeForest.h"

// The model classes that own a class cascade; they differ in the scale array, the generic name
// and the numbers in their messages.
enum class ClassVariant { Doc, Pdf, Pe, Script };

// Tree count, node-double count, bias, and the share threshold (class ensemble) or the veto
// threshold (confirmation stage).
using ClassRecord = std::array<double, 4>;

// The namer "c": one boosted ensemble per class, the largest share of exponentiated scores wins,
// and the winner's confirmation stages may veto it. Read by many scan threads at once; a
// malformed tree only flips `loaded`, and the arrays stay until the cascade is destroyed (see
// TreeCascade).
class ClassCascade {
 public:
  ClassCascade(ClassVariant variant, int typeNumber) : variant(variant), typeNumber(typeNumber) {}
  ClassCascade(const ClassCascade&) = delete;
  ClassCascade& operator=(const ClassCascade&) = delete;

  const ClassVariant variant;
  const int typeNumber;

  std::string path;
  std::atomic<bool> loaded{false};
  std::int32_t featureSize = 0;
  std::int32_t classCount = 0;
  std::vector<ModelName> names;
  std::vector<ClassRecord> classRecords;
  std::vector<std::int32_t> groupSizes;
  std::vector<ClassRecord> confirmStages;
  std::vector<double> mean;
  std::vector<double> std;
  std::vector<double> scale;          // DOC only
  std::vector<double> standardZeros;  // what the standardising makes of a zero, per column
  std::vector<double> treeRoots;
  std::vector<double> nodes;

  bool hasScale() const { return variant == ClassVariant::Doc; }
  // Checks counts and compiles the nodes; prints nothing.
  bool prepare();

  TreeForest forest;
  // One writer for the cache rewrite of the broken-model path.
  std::mutex cacheWriteMutex;
};

// S (sum of the group sizes, which must not be negative), T and N, with every count checked.
bool sumClassCounts(const std::vector<ClassRecord>& classRecords, const std::vector<std::int32_t>& groupSizes,
                    const std::vector<ClassRecord>& confirmStages, std::int64_t& trees, std::int64_t& nodeDoubles);
bool sumGroupSizes(const std::vector<std::int32_t>& groupSizes, std::int64_t& stages);

bool loadClassModel(ClassCascade& model, const double* values, std::int64_t count);

// The verdict name for a feature row (transformed in place). win64 renames the first "Win32" of
// a class name to "Win64" and picks the 64-bit generic name (PE only).
std::string nameClass(ClassCascade& model, double* features, std::size_t featureCount, bool win64 = false);

void clearClassModel(ClassCascade& model);
