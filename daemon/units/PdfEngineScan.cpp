// The scan of the PDF unit.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "units/Engine3Database.h"
#include "units/ScriptDatabase.h"
#include "units/SignatureHitNames.h"
#include "foundation/BoundedReader.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "parsers/PdfParser.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

// Lower size limit given to MappedFile; a file refused as too small is reported through
// contentSkipped.
constexpr uint64_t kMinimumSize = 4;

// The timer runs for as long as the returned object lives, so callers keep it in a named local;
// the bare braces in scan end each measured stage.
ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }

}  // namespace

// Wraps the script unit in a callback for the overload below, which does the scanning. Without a
// script unit the callback does nothing and the other checks still run. It captures the arguments
// by reference, so it must not outlive this call.
DetectionList Engine3Database::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                    uint8_t /*flags*/, int32_t* contentSkipped, const std::atomic<int32_t>* stop,
                                    ScriptDatabase* scriptUnit, int32_t preferred) {
  return scan(descriptor, names, path, options, contentSkipped, stop, preferred,
              [&](const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, DetectionList& list) {
                if (!scriptUnit) return;
                scriptUnit->scanBuffer(bytes, size, evaluationLength, names, path, options, contentSkipped, stop, list);
              });
}

// Works through one mapping of the file in stages: hashes, byte patterns, the parsed streams, then
// the model. Hits from all stages collect in one list, and only a hash hit ends the scan early.
DetectionList Engine3Database::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                    int32_t* contentSkipped, const std::atomic<int32_t>* stop, int32_t preferred,
                                    const ScriptHandOff& handOff) {
  ScopeTimer whole = span("Scanner.Engine3.Scan");
  if (contentSkipped) *contentSkipped = 0;
  DetectionList list;

  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    if (file.answer() == MapAnswer::TooSmall && contentSkipped) *contentSkipped = 1;
    return list;
  }
  // Limits the parser and the stream reads only; the hash and pattern checks take the whole file.
  const uint64_t parseLength = std::min(file.size(), kParseLength);

  std::vector<int32_t> hashIds;
  {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Check1");
    hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  }
  // A hash hit settles the file, so parsing and the model are left out and contentSkipped tells
  // the caller so.
  if (SignatureHitNames::appendHashHits(hashIds, names, list)) {
    if (contentSkipped) *contentSkipped = 1;
    return list;
  }

  if (options & kOptionBytePatterns) {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Check2");
    SignatureHitNames::appendPatternHits(*matcher, file.data(), file.size(), names, options, stop, list);
  }

  PdfParser parser;
  PdfDocument document;
  {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Process");
    parser.parse(file.data(), parseLength, document);
  }

  {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Check3");
    // A set, so that a document with many script keys and many streams costs no more than the
    // two lists together.
    std::unordered_set<uint64_t> scriptObjects;
    for (const PdfScriptRef& ref : document.scriptRefs) {
      uint64_t key = 0;
      // Script references and object headers are keyed the same way, by their first two tokens, so
      // in PDF terms a reference "12 0 R" finds the object "12 0 obj". A reference with fewer
      // tokens can't name an object and is passed over.
      if (ref.tokens.size() >= 2 && pdfObjectKey(ref.tokens[0].value, ref.tokens[1].value, key)) {
        scriptObjects.insert(key);
      }
    }
    // Spans the same length the parser was given, so object offsets mean the same in both.
    const BoundedReader image(file.data(), parseLength);
    std::string decoded;
    size_t index = 0;
    while (index < document.objects.size()) {
      decoded.clear();
      {
        ScopeTimer find = span("Scanner.Engine3.Scan.f");
        if (!PdfParser::findNextStream(document.objects, index)) break;
      }
      // findNextStream leaves index on the object it found; stepping past it here keeps every
      // continue below from meeting the same stream again.
      const PdfObject& object = document.objects[index++];
      uint64_t key = 0;
      const bool script = object.headerTokens.size() >= 2 &&
                          pdfObjectKey(object.headerTokens[0].value, object.headerTokens[1].value, key) &&
                          scriptObjects.count(key) != 0;
      const uint8_t* bytes = image.take(object.dataOffset, object.dataLength);
      // A stream whose range can't be taken is skipped alone; later ones are still scanned.
      if (!bytes) continue;
      if (object.filters.empty()) {
        // The pattern pass over the whole file has already seen these bytes as they stand, so an
        // unfiltered stream matters only when it holds script.
        if (!script) continue;
        ScopeTimer timer = span("ScanPDF_Normalize_UsualStream");
        handOff(bytes, object.dataLength, std::min(object.dataLength, kScriptEvaluationLength), list);
        continue;
      }
      ScopeTimer timer = span("ScanPDF_DecodeStream");
      // decodeStream uses up the filters and parameters it is given, so it gets copies of them.
      PdfObject chain;
      chain.filters = object.filters;
      chain.decodeParms = object.decodeParms;
      std::string data(reinterpret_cast<const char*>(bytes), object.dataLength);
      if (!parser.decodeStream(data, decoded, chain)) continue;
      const auto* text = reinterpret_cast<const uint8_t*>(decoded.data());
      // Patterns run again because filters such as compression hide the content from the pass over
      // the raw file.
      if (options & kOptionBytePatterns)
        SignatureHitNames::appendPatternHits(*matcher, text, decoded.size(), names, options, stop, list);
      if (script) {
        ScopeTimer normalize = span("ScanPDF_Normalize_DecodedStream");
        handOff(text, decoded.size(), std::min<uint64_t>(decoded.size(), kScriptEvaluationLength), list);
      }
    }
  }

  ModelVerdict verdict;
  std::string exportHeader;
  // Gets the full file size, though the document was parsed from at most kParseLength bytes. It
  // runs even when earlier stages found pattern or script hits.
  model->classify(verdict, exportHeader, preferred, file.size(), nullptr, document, false, false);
  list.addModelVerdict(verdict, preferred, true, true);
  return list;
}
