// Scoring speed of the tree cascade, one row at a time on one thread, against libxgboost
// predicting the same 600 trees in place from a dense single row. Rows have 1750 values and pass
// through a three-stage cascade of 200 depth-8 trees per stage (thresholds set so every stage
// runs); the same trees are handed to libxgboost as its JSON model. Also times naming with a
// 20-class cascade as a share of scoring. Prints its own figures; the goal is a ratio >= 1.
// Then the byte network against numpy and the script model's speed (support/ByteNetSideBySide.h),
// and what the model step adds to the units' scans (support/ModelSteps.h).
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "heuristics/ClassCascade.h"
#include "heuristics/TreeCascade.h"
#include "support/ByteNetSideBySide.h"
#include "support/ModelSteps.h"

#ifdef VEXO_HAVE_XGBOOST
#include <xgboost/c_api.h>
#endif

namespace {
constexpr int kFeatures = 1750;
constexpr int kStages = 3;
constexpr int kTreesPerStage = 200;
constexpr int kDepth = 8;
constexpr int kRows = 2000;

struct Node {
  int feature;
  double threshold, left, right;  // leaf values when the child is -1
  int leftChild, rightChild;
};
using Tree = std::vector<Node>;

// A full tree of the given depth in breadth-first order; first branch (left) when x < threshold.
// Values are multiples of 0.5 and thresholds lie between them, so both predictors (floats there,
// five-decimal rows here) take the same branches.
Tree randomTree(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> feature(0, kFeatures - 1), cut(-12, 11);
  std::uniform_real_distribution<float> leaf(-0.05f, 0.05f);
  Tree tree;
  const int inner = (1 << depth) - 1;
  for (int i = 0; i < inner; ++i) {
    Node n{feature(rng), cut(rng) * 0.5 + 0.25, 0, 0, -1, -1};
    if (2 * i + 1 < inner) {
      n.leftChild = 2 * i + 1;
      n.rightChild = 2 * i + 2;
    } else {
      n.left = leaf(rng);
      n.right = leaf(rng);
    }
    tree.push_back(n);
  }
  return tree;
}

// Child numbers count from the start of the stage's block, where this tree starts at node base.
void appendNodes(const Tree& tree, std::vector<double>& out, double base) {
  for (const Node& n : tree) {
    const bool leftLeaf = n.leftChild < 0, rightLeaf = n.rightChild < 0;
    out.insert(out.end(),
               {double(n.feature), 1.0, n.threshold, leftLeaf ? 0.0 : 1.0, leftLeaf ? n.left : base + n.leftChild,
                rightLeaf ? 0.0 : 1.0, rightLeaf ? n.right : base + n.rightChild});
  }
}

std::vector<double> peEntry(const std::vector<Tree>& trees) {
  std::vector<double> v{1, kFeatures, 1};
  std::vector<double> roots, nodes;
  auto stage = [&](int s, double finalThreshold) {
    std::vector<double> block;
    for (int t = 0; t < kTreesPerStage; ++t) {
      roots.push_back(double(t * trees[0].size()));
      appendNodes(trees[s * kTreesPerStage + t], block, roots.back());
    }
    v.insert(v.end(), {double(kTreesPerStage), double(block.size()), 0.0, 0.3, 0.5, 0.7, finalThreshold});
    nodes.insert(nodes.end(), block.begin(), block.end());
  };
  stage(0, 0.0);  // filter stage that always passes
  v.push_back(kStages - 1);
  for (int s = 1; s < kStages; ++s) stage(s, 2.0);  // level stages that never end the scoring
  v.insert(v.end(), kFeatures, 0.0);
  v.insert(v.end(), kFeatures, 1.0);
  v.insert(v.end(), roots.begin(), roots.end());
  v.insert(v.end(), nodes.begin(), nodes.end());
  return v;
}

std::vector<double> classEntry(std::mt19937& rng) {
  constexpr int kClasses = 20, kTrees = 10, kConfirmTrees = 5;
  std::vector<double> v{kFeatures, kClasses};
  v.insert(v.end(), 10 * kClasses, 0.0);  // names do not matter here
  std::vector<double> records, confirm, roots, nodes;
  auto take = [&](int trees, std::vector<double>& out, double threshold) {
    std::vector<double> block;
    for (int t = 0; t < trees; ++t) {
      Tree tree = randomTree(rng, 6);
      roots.push_back(double(t * tree.size()));
      appendNodes(tree, block, roots.back());
    }
    out.insert(out.end(), {double(trees), double(block.size()), 0.0, threshold});
    nodes.insert(nodes.end(), block.begin(), block.end());
  };
  for (int c = 0; c < kClasses; ++c) take(kTrees, records, 0.0);
  for (int c = 0; c < kClasses; ++c) take(kConfirmTrees, confirm, 1.0);
  // Reorder roots and nodes: class ensembles first, then confirmation stages (already in order).
  v.insert(v.end(), records.begin(), records.end());
  v.insert(v.end(), kClasses, 1.0);
  v.insert(v.end(), confirm.begin(), confirm.end());
  v.insert(v.end(), kFeatures, 0.0);
  v.insert(v.end(), kFeatures, 1.0);
  v.insert(v.end(), roots.begin(), roots.end());
  v.insert(v.end(), nodes.begin(), nodes.end());
  return v;
}

#ifdef VEXO_HAVE_XGBOOST
std::string xgboostModel(const std::vector<Tree>& trees) {
  std::string json =
      "{\"learner\":{\"attributes\":{},\"feature_names\":[],\"feature_types\":[],"
      "\"gradient_booster\":{\"model\":{\"gbtree_model_param\":{\"num_parallel_tree\":\"1\",\"num_trees\":\"" +
      std::to_string(trees.size()) + "\",\"size_leaf_vector\":\"0\"},\"tree_info\":[";
  for (std::size_t i = 0; i < trees.size(); ++i) json += i ? ",0" : "0";
  json += "],\"trees\":[";
  char buffer[64];
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const Tree& tree = trees[t];
    // Flatten: inner nodes keep their numbers; each inner node's leaves get numbers after them.
    std::vector<int> left, right, index, parents;
    std::vector<double> cond;
    std::vector<int> splitIndex;
    const int inner = int(tree.size());
    int next = inner;
    left.assign(inner, 0);
    right.assign(inner, 0);
    cond.assign(inner, 0);
    splitIndex.assign(inner, 0);
    parents.assign(inner, 2147483647);
    std::vector<double> leafValues;
    for (int i = 0; i < inner; ++i) {
      const Node& n = tree[i];
      cond[i] = n.threshold;
      splitIndex[i] = n.feature;
      if (n.leftChild >= 0) {
        left[i] = n.leftChild;
        right[i] = n.rightChild;
        parents[n.leftChild] = parents[n.rightChild] = i;
      } else {
        left[i] = next++;
        right[i] = next++;
        leafValues.push_back(n.left);
        leafValues.push_back(n.right);
      }
    }
    const int total = next;
    auto list = [&](auto value) {
      std::string s = "[";
      for (int i = 0; i < total; ++i) {
        if (i) s += ",";
        s += value(i);
      }
      return s + "]";
    };
    auto num = [&](double d) {
      std::snprintf(buffer, sizeof buffer, "%.9e", d);
      return std::string(buffer);
    };
    auto parentOf = [&](int i) {
      if (i < inner) return parents[i];
      return (i - inner) / 2 + (inner - (1 << (kDepth - 1)));
    };
    json += t ? ",{" : "{";
    json += "\"base_weights\":" + list([&](int) { return std::string("0.0"); });
    json += ",\"categories\":[],\"categories_nodes\":[],\"categories_segments\":[],\"categories_sizes\":[]";
    json += ",\"default_left\":" + list([&](int) { return std::string("0"); });
    json += ",\"id\":" + std::to_string(t);
    json += ",\"left_children\":" + list([&](int i) { return std::to_string(i < inner ? left[i] : -1); });
    json += ",\"loss_changes\":" + list([&](int) { return std::string("0.0"); });
    json += ",\"parents\":" + list([&](int i) { return std::to_string(parentOf(i)); });
    json += ",\"right_children\":" + list([&](int i) { return std::to_string(i < inner ? right[i] : -1); });
    json += ",\"split_conditions\":" + list([&](int i) { return num(i < inner ? cond[i] : leafValues[i - inner]); });
    json += ",\"split_indices\":" + list([&](int i) { return std::to_string(i < inner ? splitIndex[i] : 0); });
    json += ",\"split_type\":" + list([&](int) { return std::string("0"); });
    json += ",\"sum_hessian\":" + list([&](int) { return std::string("1.0"); });
    json += ",\"tree_param\":{\"num_deleted\":\"0\",\"num_feature\":\"" + std::to_string(kFeatures) +
            "\",\"num_nodes\":\"" + std::to_string(total) + "\",\"size_leaf_vector\":\"0\"}}";
  }
  json +=
      "]},\"name\":\"gbtree\"},\"learner_model_param\":{\"base_score\":\"0\",\"num_class\":\"0\","
      "\"num_feature\":\"" +
      std::to_string(kFeatures) +
      "\",\"num_target\":\"1\"},\"objective\":{\"name\":\"reg:squarederror\",\"reg_loss_param\":"
      "{\"scale_pos_weight\":\"1\"}}},\"version\":[1,7,4]}";
  return json;
}
#endif

// Process CPU time: the machine may be busy with other work (libxgboost runs on one thread).
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double seconds(double since) { return cpuNow() - since; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int cascadeVsXgboost() {
  std::mt19937 rng(36);
  std::vector<Tree> trees;
  for (int i = 0; i < kStages * kTreesPerStage; ++i) trees.push_back(randomTree(rng, kDepth));
  std::uniform_int_distribution<int> half(-16, 16);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  for (auto& row : rows)
    for (double& x : row) x = half(rng) * 0.5;

  TreeCascade cascade(TreeVariant::Pe, 0);
  const std::vector<double> entry = peEntry(trees);
  if (!loadTreeModel(cascade, entry.data(), std::int64_t(entry.size()), false, 1)) {
    std::fprintf(stderr, "cascade did not load\n");
    return 1;
  }
  ClassCascade namer(ClassVariant::Pe, 0);
  const std::vector<double> classValues = classEntry(rng);
  if (!loadClassModel(namer, classValues.data(), std::int64_t(classValues.size()))) {
    std::fprintf(stderr, "class cascade did not load\n");
    return 1;
  }

  // Ours: copy the row (the caller's copy is transformed in place), score.
  std::vector<double> work(kFeatures);
  long levels = 0;
  auto oursPass = [&] {
    const double start = cpuNow();
    for (const auto& row : rows) {
      work = row;
      int level = 0;
      bool detected = false;
      scoreTreeModel(cascade, work.data(), work.size(), level, detected, false);
      levels += level;
    }
    return seconds(start);
  };
  oursPass();
  const double oursRate = kRows / oursPass();

  double start = cpuNow();
  std::size_t nameBytes = 0;
  for (const auto& row : rows) {
    work = row;
    nameBytes += nameClass(namer, work.data(), work.size(), false).size();
  }
  const double nameRate = kRows / seconds(start);

  // Agreement of the sums with the same trees walked directly.
  std::printf("tree cascade: %.0f rows/s (levels %ld)\n", oursRate, levels);
  std::printf("naming (20 classes x 10 trees + confirmation): %.0f rows/s, %.1f%% of a scoring\n", nameRate,
              100.0 * oursRate / nameRate);
  if (nameBytes == 0) std::printf("(no names)\n");

#ifdef VEXO_HAVE_XGBOOST
  const std::string model = xgboostModel(trees);
  BoosterHandle booster = nullptr;
  if (XGBoosterCreate(nullptr, 0, &booster) != 0 ||
      XGBoosterLoadModelFromBuffer(booster, model.data(), model.size()) != 0 ||
      XGBoosterSetParam(booster, "nthread", "1") != 0) {
    std::fprintf(stderr, "libxgboost: %s\n", XGBGetLastError());
    return 1;
  }
  std::vector<float> frow(kFeatures);
  char iface[256];
  std::snprintf(iface, sizeof iface, "{\"data\":[%llu,true],\"shape\":[1,%d],\"typestr\":\"<f4\",\"version\":3}",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frow.data())), kFeatures);
  const char* config =
      "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,\"strict_shape\":false,"
      "\"missing\":NaN,\"cache_id\":0}";
  // Same trees: xgboost's margin must equal the sum of our three stage scores.
  int disagreements = 0;
  for (int r = 0; r < 50; ++r) {
    for (int i = 0; i < kFeatures; ++i) frow[i] = float(rows[r][i]);
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* out = nullptr;
    if (XGBoosterPredictFromDense(booster, iface, config, nullptr, &shape, &dim, &out) != 0) {
      std::fprintf(stderr, "libxgboost: %s\n", XGBGetLastError());
      return 1;
    }
    work = rows[r];
    std::int32_t treeBase = 0;
    bool ok = true;
    double sum = 0;
    for (int s = 0; s < kStages; ++s) sum += cascade.forest.blockScore(work.data(), work.size(), 0.0, s, treeBase, ok);
    if (std::fabs(sum - out[0]) > 1e-3) ++disagreements;
  }
  double total = 0;
  auto xgbPass = [&] {
    const double start = cpuNow();
    for (const auto& row : rows) {
      for (int i = 0; i < kFeatures; ++i) frow[i] = float(row[i]);
      const bst_ulong* shape = nullptr;
      bst_ulong dim = 0;
      const float* out = nullptr;
      XGBoosterPredictFromDense(booster, iface, config, nullptr, &shape, &dim, &out);
      total += out[0];
    }
    return seconds(start);
  };
  // Rounds of one pass each, in alternating order; the figure is the median of the rounds' ratios.
  xgbPass();
  std::vector<double> xgbTimes, ratios;
  for (int round = 0; round < 7; ++round) {
    const double a = round % 2 ? xgbPass() : oursPass();
    const double b = round % 2 ? oursPass() : xgbPass();
    const double ours = round % 2 ? b : a, theirs = round % 2 ? a : b;
    xgbTimes.push_back(theirs);
    ratios.push_back(theirs / ours);
  }
  XGBoosterFree(booster);
  std::printf("libxgboost in-place single row: %.0f rows/s (sum %.3f, %d of 50 rows disagree)\n",
              kRows / median(xgbTimes), total, disagreements);
  std::printf("ratio tree cascade / libxgboost: %.2f (goal >= 1)\n", median(ratios));
#else
  std::printf("libxgboost not found: no side-by-side figure\n");
#endif
  return 0;
}

// With arguments, only the named parts run: cascade, net, script-model, and the model-step parts
// engine1, engine1-patterns, engine3, engine7, engine7-projects, engine7-corpus, script-row (or "steps" for all
// of those).
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&only](const char* part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  int failed = 0;
  if (wanted("cascade")) failed |= cascadeVsXgboost();
  if (wanted("net")) failed |= bytenet_bench::forwardVsNumpy();
  if (wanted("script-model")) failed |= bytenet_bench::scriptModelSpeed();
  return failed | model_steps::run(only);
}
