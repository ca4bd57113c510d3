/*
 * Checks a file of any type against whole-file hashes and then byte patterns, ending early when
 * the hash step reports a whitelisted file. scan maps the file, gathers the hits in one list and
 * tells through settled whether the scan ran to a final answer. scanBuffer shares matchPatterns
 * with scan, so both apply the same tag filter, but it does no hash check and no YARA preparation.
 */
#include "units/Engine2Database.h"

#include <cstdlib>
#include <mutex>

#include "units/SignatureHitNames.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"
#include "scanner/rules/Yara.h"
#include "scanner/rules/YaraRuleSet.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

constexpr uint64_t kMinimumSize = 4;

ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }
void hit(const char* point) { VlPerfMon::GetInstance().AddHitCount(point, 1); }

// Pattern hits in the matcher's order; a "v2,<tag>,<name>" signature only when its tag is in
// the scan's tag set.
void matchPatterns(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                   uint32_t options, const std::atomic<int32_t>* stop, const std::set<std::string>& tags,
                   DetectionList& list) {
  ScopeTimer timer = span("Scanner.Engine2.Scan.Check2");
  const int32_t* stopWord = SignatureHitNames::stopWordOf(stop);
  for (const uint32_t id : matcher.match(data, size, nullptr, stopWord, (options & kOptionMatcherMode) != 0)) {
    std::string tag;
    const std::string name = names.nameAndTagOf(id, tag);
    // A signature without a tag passes for every scan. One tagged "x" is dropped unless tags holds
    // "x", so an empty set drops all tagged signatures.
    if (!tag.empty() && !tags.count(tag)) continue;
    list.append(SignatureHitNames::signatureRecord(name));
  }
}

// The YARA library and the process-wide rule set are made ready once per process, whichever
// scan gets there first; the others wait for it instead of racing past a busy lock.
void makeYaraReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The rule set's compiler needs the library, so the library comes first.
    if (!Yara::isInitialized()) Yara::initialize();
    YaraRuleSet::instance();
  });
}

}  // namespace

Engine2Database::Engine2Database() : HashPatternUnit("Raw") {}

DetectionList Engine2Database::scan(int32_t descriptor, NameCache& names, const FileScanRequest& request,
                                    int32_t* settled, const std::atomic<int32_t>* stop,
                                    const std::set<std::string>& tags) {
  ScopeTimer whole = span("Scanner.Engine2.Scan");
  if (settled) *settled = 0;
  DetectionList list;

  const MappedFile file(descriptor, request.path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    hit("Scanner.Engine2.Scan.OpenFail");
    // A file that is too small counts as settled; any other mapping failure leaves settled at 0,
    // so the caller can tell the two apart.
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }

  std::vector<int32_t> hashIds;
  {
    // The inner block ends this timer before the hits are turned into records.
    ScopeTimer timer = span("Scanner.Engine2.Scan.Check1");
    hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  }
  // True means whitelisted: the patterns are skipped, and the list goes back with whatever the
  // hash step appended.
  if (SignatureHitNames::appendHashHits(hashIds, names, list)) {
    hit("Scanner.Engine2.Scan.Whitelist");
    if (settled) *settled = 1;
    return list;
  }

  if (request.options & kOptionBytePatterns) {
    matchPatterns(*matcher, file.data(), file.size(), names, request.options, stop, tags, list);
  }

  // Only a scan without tags and without the unknown-content flag prepares YARA; no rules are run
  // here.
  if (!(request.flags & kScanUnknownContentMode) && tags.empty()) makeYaraReady();

  // A stop raised by now leaves settled at 0, since the pattern pass may have been cut short and
  // the list may be partial.
  if (settled && (!stop || stop->load() == 0)) *settled = 1;
  return list;
}

int32_t Engine2Database::scanBuffer(const uint8_t* buffer, uint32_t length, NameCache& names,
                                    const std::wstring& /*label*/, uint32_t options, const std::atomic<int32_t>* stop,
                                    const std::set<std::string>& tags, DetectionList& list) {
  // Without the pattern option the list is left untouched, and the result is still 1.
  if (!(options & kOptionBytePatterns)) return 1;
  matchPatterns(*matcher, buffer, length, names, options, stop, tags, list);
  return 1;
}
