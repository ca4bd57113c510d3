// Reaches into the PE feature extractor so the tests can make an extraction fail the way a
// defective feature group would.
#pragma once

#include <atomic>

#include "heuristics/PeFeatureExtractor.h"

class PeFeatureExtractorTestPeer {
 public:
  using Substitute = PeFeatureExtractor::Substitute;

  // While set, every extractor returns what the function gives instead of running the groups;
  // null restores the groups.
  static void substitute(Substitute replacement) {
    PeFeatureExtractor::substitute_.store(replacement, std::memory_order_release);
  }
};
