/*
 * Scans Office compound files in stages, from whole-file hashes and patterns to the macros inside.
 * The VBA streams are extracted twice from the same parsed reader: once with module source
 * decompressed for the pattern matcher, and once as stored for the document model. Hits from all
 * stages collect in one list, which is returned as it stands when a stage ends the scan early.
 */
#include "units/Engine7Database.h"

#include <cstdlib>
#include <vector>

#include "units/SignatureHitNames.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

constexpr uint64_t kMinimumSize = 4;

ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }

}  // namespace

Engine7Database::Engine7Database() : HashPatternModelUnit("OLE") {}

DetectionList Engine7Database::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                    int32_t* settled, const std::atomic<int32_t>* stop, int32_t level) {
  ScopeTimer whole = span("Scanner.Engine7.Scan");
  if (settled) *settled = 0;
  DetectionList list;

  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }

  std::vector<int32_t> hashIds;
  {
    ScopeTimer timer = span("Scanner.Engine7.Scan.Check1");
    hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  }
  // A whitelisted file ends the scan here, before any pattern, parse or model work.
  if (SignatureHitNames::appendHashHits(hashIds, names, list)) {
    if (settled) *settled = 1;
    return list;
  }

  const bool patterns = (options & kOptionBytePatterns) != 0;
  if (patterns) {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Check2");
    SignatureHitNames::appendPatternHits(*matcher, file.data(), file.size(), names, options, stop, list);
  }

  OleCompoundReader reader;
  VbaProjectExtractor extractor;
  bool parsed = false;
  {
    ScopeTimer timer = span("Scanner.Engine7.Scan.OLE");
    parsed = reader.parse(file.data(), file.size(), path);
  }
  // Not a readable compound file: the hits found so far are returned and settled stays 0.
  if (!parsed) return list;

  ScopeTimer timer = span("Scanner.Engine7.Detect.VBA");
  std::vector<VbaStream> sources;
  // Compressed macro text would hide its strings from the byte patterns, so this pass asks for
  // decompressed source.
  extractor.extractVbaStreams(&reader, sources, true);
  if (patterns) {
    for (const VbaStream& source : sources) {
      if (source.bytes.empty()) continue;
      SignatureHitNames::appendPatternHits(*matcher, source.bytes.data(), source.bytes.size(), names, options, stop,
                                           list);
    }
  }
  // Drops the decompressed streams before the second extraction, so the two sets are not held in
  // memory together.
  sources.clear();
  std::vector<VbaStream> stored;
  extractor.extractVbaStreams(&reader, stored, false);
  // Without VBA streams the model is not consulted and adds no verdict.
  if (!stored.empty()) {
    ModelVerdict verdict;
    std::vector<int64_t> exportRow;
    model->classify(verdict, level, &exportRow, stored, false, false);
    list.addModelVerdict(verdict, level, true, true);
  }
  return list;
}
