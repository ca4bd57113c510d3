#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engines/units/HashPatternUnit.h"
#include "scanner/DetectionList.h"

class NameCache;

// The script unit ("_script"): whole-file hashes of known scripts ("_scriptm") and byte
// patterns named "Script" ("_scriptb"). Its scan comes with the script engine.
class ScriptDatabase : public HashPatternUnit {
 public:
  ScriptDatabase();

  bool scanBuffer(const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, NameCache& names,
                  const std::wstring& path, uint32_t options, int32_t* contentSkipped,
                  const std::atomic<int32_t>* stop, DetectionList& list);
};
