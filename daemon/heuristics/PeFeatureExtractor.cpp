#include "heuristics/PeFeatureExtractor.h"

#include "heuristics/FeatureRegistry.h"

PeFeatureExtractor::PeFeatureExtractor() {
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) featureCount_ += entry.regionSize;
}

std::vector<std::int64_t> PeFeatureExtractor::extract(const PeParser& parser) const {
  // One allocation for the whole row; each group writes its region in place.
  std::vector<std::int64_t> row(static_cast<std::size_t>(featureCount_), 0);
  std::int32_t start = 0;
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
    Kestrival::FeatureArray window(row, start, entry.regionSize);
    entry.extract(parser, window);
    window.checkFilled();
    start += entry.regionSize;
  }
  return row;
}
