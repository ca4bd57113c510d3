/*
 * Scans one RTF file in three passes over a single mapping: whole-file hashes, byte patterns, then
 * the rule-based object analysis. Records are appended in that order, and a white-list hash ends
 * the scan before the later passes. The matchers return ids, which the name cache turns into
 * names, while the analysis brings its own. Working data is local to the call; only the loaded
 * hash set and matcher are shared.
 */
#include "units/RtfDatabase.h"

#include "units/RTFAnalysis.h"
#include "units/SignatureHitNames.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

constexpr uint64_t kMinimumSize = 4;
// Hash names keep 149 characters, pattern names 140, as the engines have always written them.
constexpr size_t kHashNameLimit = 149;
constexpr size_t kPatternNameLimit = 140;

// The matchers read the stop flag as a plain 32-bit word with atomic loads.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && alignof(std::atomic<int32_t>) == alignof(int32_t));

DetectionRecord recordOf(const std::string& name, size_t limit) {
  DetectionRecord record;
  record.clear();
  SignatureHitNames::fillName(record.name, name, limit);
  // The sign of the score separates white-list names from detections. The test reads the name as
  // stored in the record, after the limit was applied.
  record.score = startsWithWide(std::wstring(record.nameView()), L"whitelist.", true) ? -100 : 100;
  return record;
}

}  // namespace

RtfDatabase::RtfDatabase() : HashPatternUnit("RTF", "_rtfm", "_rtfb") {}

DetectionList RtfDatabase::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                uint8_t /*flags*/, int32_t* contentSkipped, const std::atomic<int32_t>* stop) {
  DetectionList list;
  if (contentSkipped) *contentSkipped = 0;
  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    // Only a file that is too small counts as skipped. Any other mapping failure also returns an
    // empty list but leaves the flag at 0.
    if (file.answer() == MapAnswer::TooSmall && contentSkipped) *contentSkipped = 1;
    return list;
  }

  // Stands in when the caller gives no stop flag, so both matchers get a valid pointer to a word
  // that stays 0.
  const std::atomic<int32_t> never{0};
  const std::atomic<int32_t>* stopFlag = stop ? stop : &never;
  const std::vector<int32_t> hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stopFlag);
  // The white-list id is looked for in a pass of its own, before any hash is named. It wins
  // wherever it stands: ids 7 and then the white-list id still give just the one white-list
  // record.
  for (const int32_t id : hashIds) {
    if (static_cast<uint32_t>(id) != NameCache::kWhitelistSigdbId) continue;
    list.clear();
    list.append(recordOf("whitelist.sigdb", kHashNameLimit));
    if (contentSkipped) *contentSkipped = 1;
    return list;
  }
  for (const int32_t id : hashIds) list.append(recordOf(names.nameOf(static_cast<uint32_t>(id)), kHashNameLimit));

  {
    VlPerformance::ScopeTimer timer =
        VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Engine1.Scan.Check2.Check2");
    const auto* stopWord = reinterpret_cast<const int32_t*>(stopFlag);
    for (const uint32_t id :
         matcher->match(file.data(), file.size(), nullptr, stopWord, (options & kOptionMatcherMode) != 0)) {
      list.append(recordOf(names.nameOf(id), kPatternNameLimit));
    }
  }

  // The analysis runs even when hashes or patterns already hit, and it takes no stop flag, so it
  // also follows a match that was stopped early.
  RTFAnalysis analysis;
  const DetectionList found = analysis.run(file.data(), file.size());
  for (const DetectionRecord& record : found) {
    const std::wstring_view name = record.nameView();
    list.append(DetectionRecord::forSignature(name));
  }
  return list;
}
