#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class PeParser;
class SectionByteCounts;

// Runs every PE feature group over one parsed image and returns the finished row (1750 values).
// Stateless apart from the row length, so any number of scan threads share one extractor.
class PeFeatureExtractor {
 public:
  PeFeatureExtractor();

  std::int32_t featureCount() const { return featureCount_; }
  // The parser must hold an image whose headers parsed. A group that disagrees with its table
  // entry raises one of the two Kestrival exceptions; nothing else fails the extraction.
  // descriptor, when not -1, is the file the parser's bytes were mapped from (at offset 0): the
  // section bytes the entropy group measures are read through it, which costs one copy instead
  // of the first touch of every page of the mapping. counted (may be null) holds section counts a
  // pass over the whole file already gathered; those sections are not read again. The row is the
  // same either way.
  std::vector<std::int64_t> extract(const PeParser& parser, std::int32_t descriptor = -1,
                                    const SectionByteCounts* counted = nullptr) const;

 private:
  // While the tests set a substitute, extract returns what it gives instead of running the
  // groups, so they can fail an extraction the way a defective group would.
  friend class PeFeatureExtractorTestPeer;
  using Substitute = std::vector<std::int64_t> (*)(const PeParser&);

  std::int32_t featureCount_ = 0;
  static inline std::atomic<Substitute> substitute_{nullptr};
};
