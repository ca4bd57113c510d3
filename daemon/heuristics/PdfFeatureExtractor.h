#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ModelName.h"

struct PdfDocument;
struct PdfDictEntry;
struct PdfValue;

// The PDF model's feature row: 15 structural counts of a parsed document, then one count per
// name the selected tree cascade carries. Plain functions over their arguments, so any number of
// scan threads call them at once.
class PdfFeatureExtractor {
 public:
  static constexpr std::int32_t kBaseFeatureCount = 15;
  static std::int32_t baseFeatureCount() { return kBaseFeatureCount; }

  // header receives the "|"-separated column names (old content replaced). names holds nameCount
  // extra names (nameCount <= 0: none).
  static std::vector<std::int64_t> extract(const PdfDocument& document, std::int32_t fileSize, std::string& header,
                                           const ModelName* names, std::int32_t nameCount);
};
