#include "units/PdfStage.h"

#include "units/Engine3Database.h"
#include "units/ScriptDatabase.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

DetectionList pdfStage(const FileStageInput& input, bool& completed) {
  Engine3Database* unit = unitOf<UnitSlot::Pdf>(input.database);
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return {};
  int32_t skipped = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.path, input.options, 0, &skipped, &input.stop,
                                  unitOf<UnitSlot::Script>(input.database), input.level);
  // The unit raises its flag only for a file it skipped on purpose (too small, white-listed); a
  // scan that ran to its end is complete unless it was asked to stop.
  completed = skipped != 0 || input.stop.load() == 0;
  return hits;
}
