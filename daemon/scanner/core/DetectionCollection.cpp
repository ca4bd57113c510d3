/*
 * Turns the raw hits of one file scan into its verdict. Each named record is copied, given any
 * extra flags the database holds for its name, then dropped, set aside for the white-list hook or
 * put in a bucket by tag, name prefix and flags. The buckets are joined in a fixed order into
 * finalList, and the record at its front decides the verdict. finalList, whitelistHits and log are
 * added to, not reset, and shouldCache is only ever lowered, so the caller sets their starting
 * values.
 */
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/rules/ScanExceptionList.h"
#include "scanner/core/Scanner.h"

namespace {

bool beginsWith(const std::wstring& text, const wchar_t* prefix) { return startsWithWide(text, prefix, true); }

// Calls a hook so that nothing it throws leaves the scan.
template <class Call>
void callContained(const char* what, Call call) {
  try {
    call();
  } catch (...) {
    debugTrace("Scanner: %s hook failed\n", what);
  }
}

}  // namespace

namespace Scanner {

void collectDetections(const FileScanRequest& request, SignatureDatabase& database, FileScanResult& result,
                       const DetectionList& collected, DetectionList& finalList, int32_t level, std::wstring& log,
                       bool& shouldCache, DetectionList& whitelistHits, int32_t complete) {
  DetectionList report, cached, vir, virGeneric, vir2, vir82, heur2, gen, heurWhitelist;
  const ScannerHooks& hook = hooks();
  ScanExceptionList* exceptions = exceptionList();
  const bool modelVerdicts = (request.options & kOptionModelVerdicts) != 0;
  const bool heuristicNames = (request.options & kOptionHeuristicNames) != 0;

  for (const DetectionRecord& original : collected) {
    if (!original.hasName()) continue;
    DetectionRecord record = original;
    const std::wstring name(record.nameView());

    if (database.malwareFlags) {
      int32_t flag = 0;
      std::vector<TechniqueTriple> triples;
      database.malwareFlags->lookup(name, &flag, &triples);
      // Merged into the engine's own flags before any of them is tested, so a bit from either
      // source takes effect below.
      record.flags |= static_cast<uint32_t>(flag);
      if (!triples.empty()) record.mitreTriples = std::move(triples);
    }

    if ((record.flags & kFlagOnAccessOnly) && !request.onAccess) {
      shouldCache = false;
      continue;
    }
    // The lowest category bit wins within a record, and a later record that has one overwrites an
    // earlier choice. Hits dropped further down, such as ST- names, have already counted here.
    for (uint32_t bit : {kFlagCategory1, kFlagCategory2, kFlagCategory3, kFlagCategory4}) {
      if (record.flags & bit) {
        result.category = bit;
        break;
      }
    }
    // Records with this flag end here and never reach finalList. For the hook, a model record
    // needs a score above 3, which the detail record of addModelVerdict meets with its 4.
    if (record.flags & kFlagWhitelisted) {
      if (hook.whitelistReport && !beginsWith(name, L"WHITELIST.") &&
          !beginsWith(request.path, dataDirectoryWide().c_str()) &&
          (record.tag != kModelVerdictTag || record.score > 3)) {
        report.append(record);
      }
      continue;
    }
    if (beginsWith(name, L"ST-") || beginsWith(name, L"IOC-")) continue;
    if (exceptions && exceptions->isNameExcepted(name, request.onAccess)) continue;

    if (record.tag == kModelVerdictTag) {
      record.tag = kGenericDetectionTag;
      record.verdict = kDetected;
      // At level 1 the threshold is 3, so a score of 4 counts and 3 doesn't; at level 3 a score of
      // 2 is enough. A record that falls short is dropped and leaves shouldCache alone.
      if (modelVerdicts && record.score > modelThreshold(level)) {
        log += L"  GEN:" + std::to_wstring(record.score);
        shouldCache = false;
        gen.append(std::move(record));
      }
      continue;
    }

    // Has to be tested ahead of the plain HEUR. prefix, which would otherwise take these names as
    // detections.
    if (beginsWith(name, L"HEUR.Whitelist")) {
      record.tag = kSignatureHitTag;
      record.verdict = kNotDetected;
      if (modelVerdicts) heurWhitelist.append(std::move(record));
    } else if (beginsWith(name, L"PUA.") || beginsWith(name, L"HEUR.")) {
      record.tag = kGenericDetectionTag;
      record.verdict = kDetected;
      if (heuristicNames) {
        log += L"  HEUR:" + name;
        shouldCache = false;
        (record.flags & kFlagSecondRank ? heur2 : gen).append(std::move(record));
      }
    } else if (beginsWith(name, L"Whitelist.cached")) {
      record.verdict = kNotDetected;
      cached.append(std::move(record));
    } else if (beginsWith(name, L"WHITELIST.")) {
      record.verdict = kNotDetected;
      whitelistHits.append(std::move(record));
    } else {
      log += L"  VIR:" + name;
      record.verdict = kDetected;
      shouldCache = false;
      const bool generic = endsWithWide(name, L".generic", true);
      // Flags 0x82 lead to vir82 and 0x2 without 0x80 to vir2, but a name ending in .generic goes
      // to heur2 in both cases.
      if ((record.flags & kFlagSecondRank) && (record.flags & kFlagOwnKind)) {
        (generic ? heur2 : vir82).append(std::move(record));
      } else if (record.flags & kFlagSecondRank) {
        (generic ? heur2 : vir2).append(std::move(record));
      } else {
        (generic ? virGeneric : vir).append(std::move(record));
      }
    }
  }

  if (hook.whitelistReport && !report.empty()) {
    // The hook gets a copy whose detections are the white-listed records alone, so the real result
    // stays free of them. The verdict isn't settled yet at this point.
    FileScanResult copy = result;
    copy.detections = report;
    callContained("white-list report", [&] { hook.whitelistReport(request, copy); });
  }

  // A cached white-list verdict doesn't outweigh a fresh detection of these kinds.
  if (!vir.empty() || !virGeneric.empty() || !heur2.empty() || !vir2.empty() || !gen.empty()) cached.clear();

  // This order is the ranking: a name met twice keeps its first place. If finalList came in empty,
  // a WHITELIST. hit beside a vir hit leads the list, and the file counts as not detected.
  for (const DetectionList* bucket :
       {&cached, &whitelistHits, &vir82, &vir2, &heur2, &vir, &virGeneric, &gen, &heurWhitelist}) {
    for (const DetectionRecord& record : *bucket) {
      if (!finalList.containsName(record.name)) finalList.append(record);
    }
  }

  result.verdict = finalList.empty() ? kNotDetected : finalList.front().verdict;
  result.done = 1;
  result.complete = complete != 0;
  result.doNotCache = !shouldCache;
  if (request.options & kOptionKeepAllDetections) {
    result.detections = finalList;
  } else if (!finalList.empty()) {
    // Appended, so detections already in the result stay ahead of it, whereas the branch above
    // replaces them.
    result.detections.append(finalList.front());
  }
}

}  // namespace Scanner
