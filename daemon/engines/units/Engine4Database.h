#pragma once

#include <cstdint>
#include <string>

#include "engines/units/HashPatternUnit.h"

// The PE-heuristics unit ("_pehc"): byte patterns named "PEHC" ("_peb") and a hash set
// ("_pem"). A freshly built unit gains its built-in entry-point signature (id 2) when saved; a
// loaded one has it already.
class Engine4Database : public HashPatternUnit {
 public:
  static constexpr int32_t kBuiltInSignatureId = 2;
  static constexpr const char* kBuiltInLocation = "EOF-10000,10000";
  static constexpr const char* kBuiltInPattern = "833C24FE{0-40}77FE{0-40}8D6424CC{0-80}83ECDC";

  Engine4Database();

  bool load();
  void save();

  int32_t loaded = 0;  // 1 after a successful load
};
