#pragma once

#include <string>
#include <vector>

#include "ModelEntryBuilder.h"

// Hand-computable sub-models for the model classes: trees that give a fixed level whatever the
// row, a tree that reads past any row (so it proves malformed while scoring), and a namer whose
// second class always wins.
namespace modelclass {

using namespace modelbuild;

// The level a tree stage gives: its one tree's leaf is 0 (probability 0.5) or +-10, and the
// thresholds place 0.5 at level 2 or 3. With a gate feature, rows whose value there is below 0.5
// get level 0 instead.
inline Stage levelStage(int level, int gate = -1) {
  const double leaf = level == 4 ? 10 : level == 0 ? -10 : 0;
  const Tree tree{{gate >= 0 ? stump(gate, 0.5, leaf, -10) : stump(0, 0, leaf, leaf)}};
  if (level == 3) return Stage{0, 0.1, 0.2, 0.5, 0.9, {tree}};
  return Stage{0, 0.3, 0.45, 0.55, 0.9, {tree}};
}
// Reads feature 5000: no row is that long.
inline Stage brokenStage() { return Stage{0, 0.3, 0.45, 0.55, 0.9, {Tree{{stump(5000, 0, 10, 10)}}}}; }

enum class Kind { Doc, Pdf, Pe, Script };

inline Layout layoutOf(Kind kind) {
  return kind == Kind::Doc ? Layout::Doc : kind == Kind::Pdf ? Layout::Pdf : Layout::Pe;
}

// A tree entry of the kind's layout: fc 264 (DOC), 15 plus names (PDF), 2 (PE, with a layer) or
// 23 with the one script type "vbs" (script).
inline std::vector<double> treeValues(Kind kind, const Stage& stage, double layer = 1,
                                      const std::vector<std::string>& names = {}) {
  if (kind == Kind::Script) {
    ScriptEntry script;
    script.level = {stage};
    script.types = {ScriptType{{"vbs"}, names, {}, {}, {}}};
    return scriptEntry(script);
  }
  TreeEntry e;
  e.layer = layer;
  e.fc = kind == Kind::Doc ? 264 : kind == Kind::Pdf ? 15 : 2;
  e.names = names;
  const std::size_t width = static_cast<std::size_t>(e.fc) + names.size();
  e.level = {stage};
  e.mean.assign(width, 0.0);
  e.std.assign(width, 1.0);
  if (kind == Kind::Doc) e.scale.assign(width, 1.0);
  return treeEntry(layoutOf(kind), e);
}

// Class 1 wins by its bias alone, unless winsOnFeature: then feature's value 1 or more makes it
// win and anything less makes class 0 win.
inline std::vector<double> classValues(Kind kind, const std::string& winner, int featureSize = 1,
                                       int winsOnFeature = -1) {
  ClassEntry e;
  e.fs = featureSize;
  std::vector<Tree> trees;
  double bias = 10;
  if (winsOnFeature >= 0) {
    trees = {Tree{{stump(winsOnFeature, 0.5, 10, -10)}}};
    bias = 0;
  }
  e.classes = {{"Clean", 0, 0, {}, {}}, {winner, bias, 0, trees, {}}};
  e.mean.assign(static_cast<std::size_t>(featureSize), 0.0);
  e.std.assign(static_cast<std::size_t>(featureSize), 1.0);
  if (kind == Kind::Doc) e.scale.assign(static_cast<std::size_t>(featureSize), 1.0);
  return classEntry(e);
}

}  // namespace modelclass
