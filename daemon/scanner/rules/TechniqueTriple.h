#pragma once

#include <cstdint>

// One attack technique reference of a signature: tactic, technique and sub-technique numbers
// (12 bytes in files).
struct TechniqueTriple {
  uint32_t tactic = 0;
  uint32_t technique = 0;
  uint32_t subTechnique = 0;

  bool operator==(const TechniqueTriple&) const = default;
};
