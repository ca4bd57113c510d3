#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/TreeCascade.h"

// The script variant of the tree cascade: filter stages that name the type record they apply
// to, one level stage and one type record (extensions, extra words, normalisation) per script
// type, and no model-wide normalisation.

// Loads "t1".."t3" or "s" of the script model from one bundle entry, with the script checks.
bool loadScriptTreeModel(TreeCascade& model, const double* values, std::int64_t count, bool isS, int number);

// Checks counts and shapes of a script cascade, derives the type indices and compiles the nodes.
bool prepareScriptCascade(TreeCascade& model);

// The first type record (and, through name, its stored type name) that lists the extension;
// -1 when none does. The extension is compared as given (callers lower-case it) with each
// stored name lower-cased.
int findScriptType(const TreeCascade& model, const std::string& extension, std::string* name = nullptr);

// Scores one row (transformed in place) for type record row. A row shorter than that record's
// width is not read and scores level 0. After the call, loaded false means the cascade proved
// malformed.
void scoreScriptTreeModel(TreeCascade& model, double* features, std::size_t featureCount, int& level, bool& detected,
                          bool sMode, int row);

// T and N of a script cascade (filter stages count at 1 and 2, level stages at 0 and 1), with
// every count checked. False for a count that is not a usable integer or a sum beyond int32.
bool sumScriptStageCounts(const std::vector<ScriptFilterStage>& filterStages, const std::vector<TreeStage>& levelStages,
                          std::int64_t& trees, std::int64_t& nodeDoubles);
