#include "engines/units/EngineStages.h"

#include <algorithm>
#include <limits>

#include "engines/units/Engine2Database.h"
#include "engines/units/OfficeStage.h"
#include "engines/units/RtfAndPathStages.h"
#include "engines/units/ScriptStages.h"
#include "engines/units/PdfStage.h"
#include "engines/units/MessageParserStages.h"
#include "engines/units/PeStages.h"
#include "scanner/FileScanRequest.h"
#include "scanner/ScanStageTable.h"
#include "scanner/SignatureDatabase.h"
#include "signatures/NameCache.h"

namespace {

DetectionList contentStage(Engine2Database* unit, const FileStageInput& input, bool& completed) {
  NameCache* names = input.database.nameCache.get();
  if (!unit || !names) return {};
  int32_t settled = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.request, &settled, &input.stop, input.typeTags);
  completed = settled != 0;
  return hits;
}

DetectionList unknownContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(input.database.unknownContentUnit.get(), input, completed);
}

DetectionList anyContentStage(const FileStageInput& input, bool& completed) {
  return contentStage(input.database.anyContentUnit.get(), input, completed);
}

void contentBufferStage(Engine2Database* unit, const wchar_t* label, const BufferStageInput& input,
                        DetectionList& list) {
  NameCache* names = input.database.nameCache.get();
  if (!unit || !names) return;
  // Buffers handed to the scanner stay far below 4 GiB; a larger one is matched in its first 4 GiB.
  const auto length = static_cast<uint32_t>(std::min<size_t>(input.length, std::numeric_limits<uint32_t>::max()));
  unit->scanBuffer(input.buffer, length, *names, label, input.request.options, input.request.stopFlag,
                   input.typeTags, list);
}

void unknownContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(input.database.unknownContentUnit.get(), L"AMSI Buffer UNK", input, list);
}

void anyContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& /*completed*/) {
  contentBufferStage(input.database.anyContentUnit.get(), L"AMSI Buffer ANY", input, list);
}

}  // namespace

void registerEngineStages(ScanStageTable& table) {
  table.file[static_cast<int>(ScanStage::UnknownContent)] = unknownContentStage;
  table.file[static_cast<int>(ScanStage::AnyContent)] = anyContentStage;
  table.file[static_cast<int>(ScanStage::Office)] = officeStage;
  table.file[static_cast<int>(ScanStage::Pdf)] = pdfStage;
  table.unknownContentBuffer = unknownContentBufferStage;
  table.anyContentBuffer = anyContentBufferStage;
  table.file[static_cast<int>(ScanStage::Rtf)] = RtfAndPathStages::rtf;
  table.file[static_cast<int>(ScanStage::PathNames)] = RtfAndPathStages::pathNames;
  table.signatureBuffer = RtfAndPathStages::signatureBuffer;
  table.registryBuffer = RtfAndPathStages::registryBuffer;
  table.wmicBuffer = RtfAndPathStages::wmicBuffer;
  table.registryPaths = RtfAndPathStages::registryPaths;
  table.wmicPaths = RtfAndPathStages::wmicPaths;
  table.applicationControlCategoryVersion = RtfAndPathStages::applicationControlCategoryVersion;
  table.file[static_cast<int>(ScanStage::Script)] = ScriptStages::scriptFile;
  table.file[static_cast<int>(ScanStage::ScriptHeuristics)] = ScriptStages::scriptHeuristicsFile;
  table.scriptBuffer = ScriptStages::scriptBuffer;
  table.scriptHeuristicsBuffer = ScriptStages::scriptHeuristicsBuffer;
  table.httpMessageBody = httpMessageBodyStage;
  table.mimeAttachments = mimePartsStage;
  table.file[static_cast<int>(ScanStage::Pe)] = peStage;
  table.file[static_cast<int>(ScanStage::PeHeuristics)] = peHeuristicsStage;
  table.readPeFacts = readPeFacts;
}
