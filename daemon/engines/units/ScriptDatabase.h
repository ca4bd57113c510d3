#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"

// The script unit ("_script"): whole-file hashes of known scripts and byte patterns named
// "Script". Its scan comes with the script engine.
class ScriptDatabase {
 public:
  ScriptDatabase();
  ~ScriptDatabase();
  ScriptDatabase(const ScriptDatabase&) = delete;
  ScriptDatabase& operator=(const ScriptDatabase&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_scriptm"
  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_scriptb"
};
