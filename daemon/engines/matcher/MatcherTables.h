#pragma once

#include <cstdint>
#include <vector>

#include "engines/matcher/PartLink.h"

// The matcher's tables that the index file keeps after its automata and rolling index.
struct MatcherTables {
  int32_t nextMatchId = 1;
  int32_t signatureCount = 0;
  std::vector<int32_t> recordOffsets{-1};           // by single-part pattern id; entry 0 a placeholder
  std::vector<std::vector<PartLink>> partLinks{1};  // by part pattern id; list 0 empty
};
