#pragma once

#include <memory>
#include <string>

#include "engines/units/HeuristicModels.h"

// The script-heuristics unit ("_heurscript"): the script model alone. It has no create, since
// the model starts no data files.
class Engine8Database {
 public:
  Engine8Database();
  ~Engine8Database();
  Engine8Database(const Engine8Database&) = delete;
  Engine8Database& operator=(const Engine8Database&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  void save();

  std::unique_ptr<ScriptModel> model;  // "_mft"
};
