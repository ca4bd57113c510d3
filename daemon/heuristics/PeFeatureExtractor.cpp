/*
 * Builds one feature row by walking the registry in order and giving each group a window on its
 * own stretch of a shared vector. The constructor sums the region sizes up front, and extract
 * sizes the row by that sum, so both must see the same entries.
 */
#include "heuristics/PeFeatureExtractor.h"

#include "heuristics/FeatureRegistry.h"

PeFeatureExtractor::PeFeatureExtractor() {
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) featureCount_ += entry.regionSize;
}

std::vector<std::int64_t> PeFeatureExtractor::extract(const PeParser& parser, std::int32_t descriptor,
                                                      const SectionByteCounts* counted) const {
  if (const Substitute substitute = substitute_.load(std::memory_order_acquire)) return substitute(parser);
  // One allocation for the whole row; each group writes its region in place.
  std::vector<std::int64_t> row(static_cast<std::size_t>(featureCount_), 0);
  std::int32_t start = 0;
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
    Kestrival::FeatureArray window(row, start, entry.regionSize);
    // Entropy is recognised by its function address because its reading form takes a descriptor
    // and counts, which FeatureFunction has no room for.
    if (entry.extract == &Kestrival::Entropy::extract)
      Kestrival::Entropy::extractReading(parser, descriptor, counted, window);
    else
      entry.extract(parser, window);
    window.checkFilled();
    start += entry.regionSize;
  }
  return row;
}
