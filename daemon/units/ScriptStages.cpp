/*
 * Adapts the script units to the common signatures of the scan stages. Each database-backed stage
 * fetches its unit from the input's database, returns without hits if it is absent, and turns the
 * unit's integer answer into the completed flag. The content heuristics need no unit and run
 * directly on the buffer.
 */
#include "units/ScriptStages.h"

#include "units/Engine8Database.h"
#include "units/ScriptContentHeuristics.h"
#include "units/ScriptDatabase.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace ScriptStages {

DetectionList scriptFile(const FileStageInput& input, bool& completed) {
  ScriptDatabase* unit = unitOf<UnitSlot::Script>(input.database);
  NameCache* names = namesOf(input.database);
  // This early return leaves completed as the caller set it.
  if (!unit || !names) return {};
  int32_t skipped = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.path, input.options,
                                  static_cast<uint8_t>(input.request.flags), &skipped, &input.stop);
  // Only a file that is too small or white-listed sets this; a script with ordinary signature hits
  // leaves completed false.
  completed = skipped != 0;
  return hits;
}

DetectionList scriptHeuristicsFile(const FileStageInput& input, bool& completed) {
  const Engine8Database* unit = unitOf<UnitSlot::ScriptHeuristics>(input.database);
  if (!unit) return {};
  int32_t settled = 0;
  DetectionList hits = unit->scan(input.descriptor, input.path, input.level, &settled);
  completed = settled != 0;
  return hits;
}

void scriptBuffer(const BufferStageInput& input, DetectionList& list, bool& completed) {
  ScriptDatabase* unit = unitOf<UnitSlot::Script>(input.database);
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return;
  // scanBuffer does not write through this pointer, so the 1 stands and completed becomes true
  // once the unit and names exist.
  int32_t complete = 1;
  unit->scanBuffer(input.buffer, input.length, input.cappedLength, *names, L"AMSI Buffer", input.request.options,
                   &complete, input.request.stopFlag, list);
  completed = complete != 0;
}

void scriptHeuristicsBuffer(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  ScriptContentHeuristics::check(reinterpret_cast<const char*>(input.buffer), input.length, list, input.contentKind);
}

}  // namespace ScriptStages
