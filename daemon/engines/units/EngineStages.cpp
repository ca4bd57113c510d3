/*
 * Connects the engines to the scanner by filling a table of function pointers. File stages are
 * listed with their ScanStage value and stored by it; buffer stages and helpers go into named
 * members. The content stages defined here keep no state: each call takes its unit and name cache
 * from the input's database, and thin wrappers choose the unit slot before sharing one body for
 * files and one for buffers.
 */
#include "engines/units/EngineStages.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engines/units/Engine2Database.h"
#include "engines/units/OfficeStage.h"
#include "engines/units/RtfAndPathStages.h"
#include "engines/units/ScriptStages.h"
#include "engines/units/PdfStage.h"
#include "engines/units/MessageParserStages.h"
#include "engines/units/PeStages.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "engines/units/EngineUnits.h"

namespace {

DetectionList contentStage(Engine2Database* unit, const FileStageInput& input, bool& completed) {
  NameCache* names = namesOf(input.database);
  // With no unit or no name cache the stage finds nothing and leaves completed as the caller set
  // it.
  if (!unit || !names) return {};
  int32_t settled = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.request, &settled, &input.stop, input.typeTags);
  // scan() settles on a whitelist hit, a file that is too small, or a run that ends with the stop
  // flag still 0. A stopped scan thus returns the hits it has, with completed false.
  completed = settled != 0;
  return hits;
}

// Both content stages use the same class; only the slot differs, and with it the signatures
// loaded.
DetectionList unknownContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(unitOf<UnitSlot::UnknownContent>(input.database), input, completed);
}

DetectionList anyContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(unitOf<UnitSlot::AnyContent>(input.database), input, completed);
}

void contentBufferStage(Engine2Database* unit, const wchar_t* label, const BufferStageInput& input,
                        DetectionList& list) {
  NameCache* names = namesOf(input.database);
  // Hits are appended to the caller's list, so a missing unit leaves earlier entries untouched.
  if (!unit || !names) return;
  // Buffers handed to the scanner stay far below 4 GiB; a larger one is matched in its first 4 GiB.
  const auto length = static_cast<uint32_t>(std::min<size_t>(input.length, std::numeric_limits<uint32_t>::max()));
  // The length was clamped before narrowing: a bare cast would turn 4 GiB + 10 bytes into 10.
  // Without the byte-pattern option scanBuffer() returns at once and adds nothing.
  unit->scanBuffer(input.buffer, length, *names, label, input.request.options, input.request.stopFlag,
                   input.typeTags, list);
}

// Buffer stages leave completed alone, so the caller's value stands.
void unknownContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(unitOf<UnitSlot::UnknownContent>(input.database), L"AMSI Buffer UNK", input, list);
}

void anyContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(unitOf<UnitSlot::AnyContent>(input.database), L"AMSI Buffer ANY", input, list);
}

// Each unit's engine with the stage it serves, in the order the stages run.
struct FileStageEntry {
  ScanStage stage;
  FileStage run;
};
constexpr FileStageEntry kFileStages[] = {
    {ScanStage::Pe, peStage},
    {ScanStage::PeHeuristics, peHeuristicsStage},
    {ScanStage::Script, ScriptStages::scriptFile},
    {ScanStage::Rtf, RtfAndPathStages::rtf},
    {ScanStage::Pdf, pdfStage},
    {ScanStage::Office, officeStage},
    {ScanStage::ScriptHeuristics, ScriptStages::scriptHeuristicsFile},
    {ScanStage::PathNames, RtfAndPathStages::pathNames},
    {ScanStage::UnknownContent, unknownContentStage},
    {ScanStage::AnyContent, anyContentStage},
};
// Fails the build when a stage is added without a row. It compares counts only, so each row must
// name a different stage.
static_assert(std::size(kFileStages) == static_cast<size_t>(ScanStage::Count));

}  // namespace

void registerEngineStages(ScanStageTable& table) {
  // The row's stage value picks the slot, not its position, so moving a row in the list doesn't
  // change which function a stage gets.
  for (const FileStageEntry& entry : kFileStages) table.file[static_cast<int>(entry.stage)] = entry.run;
  // These members are outside the ScanStage index and the assertion above, so a new one has to be
  // assigned here by hand.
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
