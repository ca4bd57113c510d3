#pragma once

#include "engines/units/HashPatternUnit.h"

// The script unit ("_script"): whole-file hashes of known scripts ("_scriptm") and byte
// patterns named "Script" ("_scriptb"). Its scan comes with the script engine.
class ScriptDatabase : public HashPatternUnit {
 public:
  ScriptDatabase();
};
