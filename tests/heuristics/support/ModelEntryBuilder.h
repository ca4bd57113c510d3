#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Writes model parameters as the signature bundle carries them: flat arrays of doubles in the
// loaders' layouts, with the tree and node counts (and so T and N) derived from the trees given.
namespace modelbuild {

using Node = std::array<double, 7>;

// A node whose branches are both leaves: first when x >= threshold (sense 0).
inline Node stump(double feature, double threshold, double firstLeaf, double secondLeaf) {
  return {feature, 0.0, threshold, 0.0, firstLeaf, 0.0, secondLeaf};
}
// A branch into another node of the same tree (child numbers count from the tree's first node).
inline Node split(double feature, double sense, double threshold, bool firstInner, double first, bool secondInner,
                  double second) {
  return {feature, sense, threshold, firstInner ? 1.0 : 0.0, first, secondInner ? 1.0 : 0.0, second};
}

struct Tree {
  std::vector<Node> nodes;
  int root = 0;
};

// A tree stage: bias, level thresholds and final threshold.
struct Stage {
  double bias = 0, level1 = 0, level2 = 0, level3 = 0, final = 0;
  std::vector<Tree> trees;
};

// Trees of one block laid out one after the other; inner-branch numbers are moved from
// tree-relative to block-relative.
struct Block {
  double treeCount = 0, nodeDoubles = 0;
  std::vector<double> roots, nodes;
};
inline Block block(const std::vector<Tree>& trees) {
  Block out;
  int start = 0;
  for (const Tree& tree : trees) {
    out.roots.push_back(start + tree.root);
    for (Node node : tree.nodes) {
      if (node[3] >= 0.1) node[4] += start;
      if (node[5] >= 0.1) node[6] += start;
      out.nodes.insert(out.nodes.end(), node.begin(), node.end());
    }
    start += static_cast<int>(tree.nodes.size());
  }
  out.treeCount = static_cast<double>(trees.size());
  out.nodeDoubles = static_cast<double>(out.nodes.size());
  return out;
}

// Ten doubles, six bytes each, most significant first.
inline std::vector<double> packName(const std::string& name) {
  std::vector<double> out(10, 0.0);
  for (std::size_t i = 0; i < name.size() && i < 60; ++i)
    out[i / 6] += static_cast<double>(static_cast<unsigned char>(name[i])) *
                  static_cast<double>(std::uint64_t{1} << (8 * (5 - i % 6)));
  return out;
}

enum class Layout { Doc, Pdf, Pe };

struct TreeEntry {
  double layer = 1;  // PE
  double fc = 0;
  std::vector<std::string> names;  // PDF
  std::vector<Stage> filter, level;
  std::vector<double> mean, std, scale;  // scale: DOC
};

inline std::vector<double> treeEntry(Layout layout, const TreeEntry& e) {
  std::vector<double> v;
  auto add = [&v](const std::vector<double>& more) { v.insert(v.end(), more.begin(), more.end()); };
  std::vector<double> roots, nodes;
  auto stages = [&](const std::vector<Stage>& list) {
    v.push_back(static_cast<double>(list.size()));
    for (const Stage& s : list) {
      const Block b = block(s.trees);
      add({b.treeCount, b.nodeDoubles, s.bias, s.level1, s.level2, s.level3, s.final});
      roots.insert(roots.end(), b.roots.begin(), b.roots.end());
      nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
    }
  };
  if (layout == Layout::Pe) v.push_back(e.layer);
  v.push_back(e.fc);
  if (layout == Layout::Pdf) {
    v.push_back(static_cast<double>(e.names.size()));
    for (const std::string& name : e.names) add(packName(name));
  }
  stages(e.filter);
  stages(e.level);
  add(e.mean);
  add(e.std);
  if (layout == Layout::Doc) add(e.scale);
  add(roots);
  add(nodes);
  return v;
}

// The script layout: filter stages that name their type record, one level stage and one type
// record per script type. A filter stage passes at probability `final`.
struct ScriptFilter {
  double type = 0;
  Stage stage;
};
struct ScriptType {
  std::vector<std::string> names, extra;
  std::vector<double> mean, std, scale;  // empty: fc + extra columns of 0, 1 and 1
};
struct ScriptEntry {
  double fc = 23, scanLimit = 0;
  std::vector<ScriptFilter> filter;
  std::vector<Stage> level;  // one per type
  std::vector<ScriptType> types;
};

inline std::vector<double> scriptEntry(const ScriptEntry& e) {
  std::vector<double> v{e.fc, e.scanLimit, static_cast<double>(e.filter.size())};
  auto add = [&v](const std::vector<double>& more) { v.insert(v.end(), more.begin(), more.end()); };
  std::vector<double> roots, nodes;
  auto trees = [&](const std::vector<Tree>& list) {
    const Block b = block(list);
    roots.insert(roots.end(), b.roots.begin(), b.roots.end());
    nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
    return b;
  };
  for (const ScriptFilter& f : e.filter) {
    const Block b = trees(f.stage.trees);
    add({f.type, b.treeCount, b.nodeDoubles, f.stage.bias, 0, 0, 0, f.stage.final});
  }
  v.push_back(static_cast<double>(e.level.size()));
  for (const Stage& s : e.level) {
    const Block b = trees(s.trees);
    add({b.treeCount, b.nodeDoubles, s.bias, s.level1, s.level2, s.level3, s.final});
  }
  for (const ScriptType& t : e.types) {
    v.push_back(static_cast<double>(t.names.size()));
    for (const std::string& name : t.names) add(packName(name));
    v.push_back(static_cast<double>(t.extra.size()));
    for (const std::string& name : t.extra) add(packName(name));
    const std::size_t width = static_cast<std::size_t>(e.fc) + t.extra.size();
    add(t.mean.empty() ? std::vector<double>(width, 0.0) : t.mean);
    add(t.std.empty() ? std::vector<double>(width, 1.0) : t.std);
    add(t.scale.empty() ? std::vector<double>(width, 1.0) : t.scale);
  }
  add(roots);
  add(nodes);
  return v;
}

// A class ensemble with its share threshold and its confirmation stages (bias, veto threshold).
struct Confirm {
  double bias = 0, veto = 1;
  std::vector<Tree> trees;
};
struct Class {
  std::string name;
  double bias = 0, share = 0;
  std::vector<Tree> trees;
  std::vector<Confirm> confirm;
};
struct ClassEntry {
  double fs = 1;
  std::vector<Class> classes;
  std::vector<double> mean, std, scale;  // scale: DOC
};

inline std::vector<double> classEntry(const ClassEntry& e) {
  std::vector<double> v{e.fs, static_cast<double>(e.classes.size())};
  auto add = [&v](const std::vector<double>& more) { v.insert(v.end(), more.begin(), more.end()); };
  std::vector<double> roots, nodes, confirm;
  auto take = [&](const std::vector<Tree>& trees, double bias, double threshold, std::vector<double>& records) {
    const Block b = block(trees);
    records.insert(records.end(), {b.treeCount, b.nodeDoubles, bias, threshold});
    roots.insert(roots.end(), b.roots.begin(), b.roots.end());
    nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
  };
  for (const Class& c : e.classes) add(packName(c.name));
  for (const Class& c : e.classes) take(c.trees, c.bias, c.share, v);
  for (const Class& c : e.classes) v.push_back(static_cast<double>(c.confirm.size()));
  for (const Class& c : e.classes)
    for (const Confirm& s : c.confirm) take(s.trees, s.bias, s.veto, confirm);
  add(confirm);
  add(e.mean);
  add(e.std);
  add(e.scale);
  add(roots);
  add(nodes);
  return v;
}

// A byte network layer; the kind-specific fields a kind does not have are not written.
struct NetLayer {
  double kind = 0, id = 0;
  std::vector<double> shape, auxList;
  double auxValue = 0;
  std::vector<double> auxPairs;  // 2 x the pair count
  double auxA = 0, auxB = 0;
  double biasCount = 0, stride = 1, dilation = 1, hasBias = 0;  // convolution
  double poolSize = 0;                                          // max pooling
  std::vector<double> dims, weights, bias;                      // weights: the kernel of a convolution
};
struct NetEntry {
  std::vector<double> reservedA{0}, reservedB{0}, inputSpans{8};  // inputCount is their length
  double stride = 1;
  std::vector<double> layerCounts;  // empty: the number of layers of each of the five kinds
  double scoreOutputs = 1, withPeFeatures = 0;
  std::vector<NetLayer> layers;  // in entry order
};

// The entry's doubles. marks (may be null) receives, for every numbered load test, the position
// of the first value that test looks for (its first occurrence).
inline std::vector<double> netEntry(const NetEntry& e, std::map<int, std::size_t>* marks = nullptr) {
  std::vector<double> v;
  auto mark = [&](int test) {
    if (marks != nullptr) marks->emplace(test, v.size());
  };
  auto add = [&](int test, const std::vector<double>& more) {
    mark(test);
    v.insert(v.end(), more.begin(), more.end());
  };
  auto list = [&](int lengthTest, const std::vector<double>& values) {
    add(lengthTest, {static_cast<double>(values.size())});
    add(lengthTest + 1, values);
  };
  add(1, {static_cast<double>(e.inputSpans.size())});
  add(2, e.reservedA);
  add(3, e.reservedB);
  add(4, e.inputSpans);
  add(5, {e.stride});
  std::vector<double> counts = e.layerCounts;
  if (counts.empty()) {
    counts.assign(5, 0.0);
    for (const NetLayer& layer : e.layers) counts[static_cast<std::size_t>(layer.kind)] += 1;
  }
  add(6, {static_cast<double>(counts.size())});
  add(7, counts);
  add(8, {e.scoreOutputs});
  add(9, {e.withPeFeatures});
  const int kindTest[5] = {10, 24, 43, 52, 61};
  for (const NetLayer& layer : e.layers) {
    const int k = static_cast<int>(layer.kind);
    const int t = k >= 0 && k < 5 ? kindTest[k] : 72;
    add(t, {layer.kind});
    if (t == 72) continue;
    add(t + 1, {layer.id});
    list(t + 2, layer.shape);
    list(t + 4, layer.auxList);
    add(t + 6, {layer.auxValue});
    add(t + 7, {static_cast<double>(layer.auxPairs.size() / 2)});
    add(t + 8, layer.auxPairs);
    if (k == 0) {
      add(19, {layer.auxA});
      add(20, {layer.auxB});
      list(21, layer.dims);
      add(23, layer.weights);
    } else if (k == 1) {
      add(33, {layer.auxA});
      add(34, {layer.biasCount});
      add(35, {layer.auxB});
      add(36, {layer.stride});
      add(37, {layer.dilation});
      add(38, {layer.hasBias});
      list(39, layer.dims);
      add(41, layer.weights);
      if (layer.hasBias == 1) add(42, layer.bias);
    } else if (k == 4) {
      add(70, {layer.auxA});
      add(71, {layer.poolSize});
    }
  }
  return v;
}

}  // namespace modelbuild
