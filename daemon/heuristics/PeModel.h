#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "heuristics/ModelParts.h"
#include "heuristics/PeFeatureExtractor.h"

class PeParser;

// The PE model (type 0): scores the 1750-value feature row of an image.
class PeModel : public ModelParts {
 public:
  // The layers one classify used: the deciding tree sub-model's and the second opinion's.
  struct Versions {
    std::int32_t tree = 0;
    std::int32_t st = 0;
  };

  PeModel();
  // A PE model inside another model class: its own cache suffixes and message type number.
  PeModel(const Suffixes& suffixes, int typeNumber);

  // A feature group that breaks its own table entry raises Kestrival::Exception or
  // Kestrival::FeatureArray::OutOfRegionException; neither is caught here. versions (may be
  // null) receives this call's own layers, which other threads' calls cannot change.
  // descriptor, when not -1, is the file pe's bytes were mapped from, and counted (may be null)
  // the section counts a pass over it gathered (see PeFeatureExtractor).
  ModelVerdict classify(std::int32_t preferred, std::vector<std::int64_t>* exportRow, const PeParser& pe,
                        bool exportSwitch, bool exportOnly, Versions* versions = nullptr, std::int32_t descriptor = -1,
                        const SectionByteCounts* counted = nullptr);
  // Whether a classify would compute the feature row at all.
  bool needsRow() const {
    return t1.loaded.load(std::memory_order_acquire) || s.loaded.load(std::memory_order_acquire);
  }

  // The feature row of an image (same exceptions as classify).
  std::vector<std::int64_t> featureRow(const PeParser& pe) const { return extractor_.extract(pe); }
  // Records the layer a classify of the owning model scored with.
  void setTreeModelVersion(std::int32_t layer) { treeVersion_.store(layer, std::memory_order_relaxed); }

  // The layer the latest classify (of any thread) scored with; 0 before any.
  std::int32_t treeModelVersion() const { return treeVersion_.load(std::memory_order_relaxed); }
  // The layer of "s"; 0 when it is not loaded or was taken out of service.
  std::int32_t stModelVersion() const;

 private:
  std::atomic<std::int32_t> treeVersion_{0};
  PeFeatureExtractor extractor_;
};
