/*
 * Scores a parsed PE image through the shared classifyModel routine, passing it a callback that
 * extracts the feature row, and reports the layers the call used.
 */
#include "heuristics/PeModel.h"

#include "parsers/pe/PeParser.h"

namespace {
constexpr int kPeType = 0;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
}  // namespace

PeModel::PeModel() : PeModel({"_pt1", "_pt2", "_pt3", "_ps", "_pc"}, kPeType) {}

PeModel::PeModel(const Suffixes& suffixes, int typeNumber)
    : ModelParts(TreeVariant::Pe, ClassVariant::Pe, typeNumber, 0, suffixes) {}

std::int32_t PeModel::stModelVersion() const { return s.loaded.load(std::memory_order_acquire) ? s.layer : 0; }

ModelVerdict PeModel::classify(std::int32_t preferred, std::vector<std::int64_t>* exportRow, const PeParser& pe,
                               bool exportSwitch, bool exportOnly, Versions* versions, std::int32_t descriptor,
                               const SectionByteCounts* counted) {
  ClassifyShape shape;
  shape.win64 = pe.optionalHeader != nullptr && pe.magic() == kPe32PlusMagic;
  ModelVerdict verdict;
  // Every tree sub-model reads the same row, so it is extracted once.
  const ClassifyTrace trace = classifyModel(*this, shape, verdict, preferred, exportRow, exportSwitch, exportOnly,
                                            [&](TreeCascade&) { return extractor_.extract(pe, descriptor, counted); });
  // When the tree did not run, the shared layer keeps its earlier value, while this call's
  // Versions gets 0. Relaxed order is enough because the number guards no other data.
  if (trace.treeRan) treeVersion_.store(trace.layer, std::memory_order_relaxed);
  if (versions != nullptr) {
    versions->tree = trace.treeRan ? trace.layer : 0;
    versions->st = stModelVersion();
  }
  return verdict;
}
