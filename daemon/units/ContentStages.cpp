/*
 * Adapts the scanner's stage inputs to two units of the same type. The public functions choose the
 * unit slot, and for buffers a label, while the two helpers do the shared work. File stages return
 * a list of their own and report completion; buffer stages append to the caller's list and leave
 * completed untouched.
 */
#include "units/ContentStages.h"

#include <algorithm>
#include <limits>

#include "units/Engine2Database.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace {

DetectionList contentStage(Engine2Database* unit, const FileStageInput& input, bool& completed) {
  NameCache* names = namesOf(input.database);
  // Without a unit or a name cache the stage finds nothing, and completed keeps the value the
  // caller gave it.
  if (!unit || !names) return {};
  int32_t settled = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.request, &settled, &input.stop, input.typeTags);
  completed = settled != 0;
  return hits;
}

void contentBufferStage(Engine2Database* unit, const wchar_t* label, const BufferStageInput& input,
                        DetectionList& list) {
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return;
  // Buffers handed to the scanner stay far below 4 GiB; a larger one is matched in its first 4 GiB.
  const auto length = static_cast<uint32_t>(std::min<size_t>(input.length, std::numeric_limits<uint32_t>::max()));
  // A buffer of 4 GiB plus 10 bytes arrives here with length 4294967295; the cast without the
  // minimum would have wrapped it to 10.
  unit->scanBuffer(input.buffer, length, *names, label, input.request.options, input.request.stopFlag, input.typeTags,
                   list);
}

}  // namespace

DetectionList unknownContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(unitOf<UnitSlot::UnknownContent>(input.database), input, completed);
}

DetectionList anyContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(unitOf<UnitSlot::AnyContent>(input.database), input, completed);
}

void unknownContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(unitOf<UnitSlot::UnknownContent>(input.database), L"AMSI Buffer UNK", input, list);
}

void anyContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(unitOf<UnitSlot::AnyContent>(input.database), L"AMSI Buffer ANY", input, list);
}
