#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "units/HeuristicModels.h"
#include "scanner/core/DetectionList.h"

// Scans scripts with the script model alone.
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

  // The script model's verdict on the whole file as records (none, one or two). descriptor -1
  // opens the path; the descriptor is never closed. level is the scan's heuristic level.
  // settled: 0 at the start, 1 for a file of 4 bytes or less.
  DetectionList scan(int32_t descriptor, const std::wstring& path, int32_t level, int32_t* settled) const;

  std::unique_ptr<ScriptModel> model;  // "_mft"
};
