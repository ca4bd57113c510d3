#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {

// The process-wide table of PE feature groups. Its order and sizes fix the position of every
// feature in the row, and the trained models address features by position, so neither changes.
class FeatureRegistry {
 public:
  struct Entry {
    FeatureFunction extract;
    const char* name;
    std::int32_t regionSize;
  };

  static const std::vector<Entry>& entries();
  static const Entry& entry(std::int32_t index);
  static std::string nameOf(std::int32_t index);
};

}  // namespace Kestrival
