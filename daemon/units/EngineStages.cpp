/*
 * Fills the scanner's stage table from the compile-time list of units. The file stages are
 * generated by walking every unit place, so a new unit there needs no change here, while the
 * buffer, path and parser entries are assigned by hand. A compile-time check guards the generated
 * part.
 */
#include "units/EngineStages.h"

#include <utility>

#include "units/ContentStages.h"
#include "units/MessageParserStages.h"
#include "units/PeStages.h"
#include "units/RtfAndPathStages.h"
#include "units/ScriptStages.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "units/EngineUnits.h"

namespace {

constexpr int kUnits = static_cast<int>(UnitSlot::Count);
constexpr int kStages = static_cast<int>(ScanStage::Count);

template <UnitSlot S>
void addFileStage(ScanStageTable& table) {
  // A stage of Count marks a unit without a file stage, such as RegistryPath; it must be skipped,
  // as Count is no valid table index.
  if constexpr (Unit<S>::stage != ScanStage::Count) {
    table.file[static_cast<int>(Unit<S>::stage)] = {S, Unit<S>::run};
  }
}

template <int... Place>
void addFileStages(ScanStageTable& table, std::integer_sequence<int, Place...>) {
  (addFileStage<static_cast<UnitSlot>(Place)>(table), ...);
}

// Every place has a unit in the list, and every stage is run by exactly one of them.
template <int... Place>
constexpr bool eachStageOnce(std::integer_sequence<int, Place...>) {
  // The extra last element counts the units whose stage is Count, which would otherwise index past
  // the array.
  int units[kStages + 1] = {};
  (++units[static_cast<int>(Unit<static_cast<UnitSlot>(Place)>::stage)], ...);
  for (int stage = 0; stage < kStages; ++stage) {
    // Zero units would leave a stage unfilled; two would make the later one overwrite the earlier.
    if (units[stage] != 1) return false;
  }
  return true;
}
static_assert(eachStageOnce(std::make_integer_sequence<int, kUnits>{}));

}  // namespace

void registerEngineStages(ScanStageTable& table) {
  addFileStages(table, std::make_integer_sequence<int, kUnits>{});
  table.scriptHeuristicsBuffer = ScriptStages::scriptHeuristicsBuffer;
  table.scriptBuffer = ScriptStages::scriptBuffer;
  table.unknownContentBuffer = unknownContentBufferStage;
  table.anyContentBuffer = anyContentBufferStage;
  table.registryBuffer = RtfAndPathStages::registryBuffer;
  table.wmicBuffer = RtfAndPathStages::wmicBuffer;
  table.signatureBuffer = RtfAndPathStages::signatureBuffer;
  table.registryPaths = RtfAndPathStages::registryPaths;
  table.wmicPaths = RtfAndPathStages::wmicPaths;
  table.applicationControlCategoryVersion = RtfAndPathStages::applicationControlCategoryVersion;
  table.readPeFacts = readPeFacts;
  table.httpMessageBody = httpMessageBodyStage;
  table.mimeAttachments = mimePartsStage;
}
