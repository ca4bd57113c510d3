/*
 * Finds the Office unit and the name cache through the input's database and runs the unit's scan;
 * without either there are no hits.
 */
#include "units/OfficeStage.h"

#include "units/Engine7Database.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

DetectionList officeStage(const FileStageInput& input, bool& completed) {
  Engine7Database* unit = unitOf<UnitSlot::Office>(input.database);
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return {};
  int32_t settled = 0;
  DetectionList hits =
      unit->scan(input.descriptor, *names, input.path, input.options, &settled, &input.stop, input.level);
  // Only ever lowered here, so the caller sets it to true beforehand.
  if (input.stop.load() != 0) completed = false;
  return hits;
}
