#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ModelName.h"

// The script model's feature row: 23 counts of one pass over the bytes (spaces, line ends, word
// tokens and their kinds), the byte entropy, then one count per extra word. Ratios and the
// entropy are scaled by 1000 and truncated. No state beyond each call.
class ScriptFeatureExtractor {
 public:
  static constexpr std::int32_t kBaseFeatureCount = 23;
  static std::int32_t baseFeatureCount() { return kBaseFeatureCount; }

  // Scans the first limit bytes (all of them when limit is 0 or beyond length); fileSize column
  // is length. header receives the column names (old content replaced).
  static std::vector<std::int64_t> extract(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t limit,
                                           std::string& header, const ModelName* names, std::int32_t nameCount);

  // Normalised byte entropy (0 to 1) of n bytes; 0 for none.
  static double entropy(const std::uint8_t* bytes, std::uint32_t n);
};
