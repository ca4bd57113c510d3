#include "engines/units/Engine2Database.h"

#include <cstdlib>
#include <mutex>

#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "scanner/FileScanRequest.h"
#include "scanner/MappedFile.h"
#include "scanner/Yara.h"
#include "scanner/YaraRuleSet.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

constexpr uint32_t kWhitelistId = NameCache::kWhitelistSigdbId;
constexpr uint64_t kMinimumSize = 4;
constexpr uint32_t kMatcherIdListBit = 0x40000;  // option bit 18

// The matchers read the stop flag as a plain 32-bit word with atomic loads.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && alignof(std::atomic<int32_t>) == alignof(int32_t));

ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }
void hit(const char* point) { VlPerfMon::GetInstance().AddHitCount(point, 1); }

// A signature record: the name through the process locale's multibyte conversion into the
// zero-filled field, cut so that the field keeps its terminator.
DetectionRecord makeRecord(const std::string& name) {
  DetectionRecord record;
  record.tag = kSignatureHitTag;
  if (std::mbstowcs(record.name, name.c_str(), kDetectionNameCapacity - 1) == static_cast<size_t>(-1)) {
    // Text the locale can't convert gives no partial name.
    std::fill(std::begin(record.name), std::end(record.name), L'\0');
  }
  record.name[kDetectionNameCapacity - 1] = L'\0';
  record.score = startsWith(name, "whitelist.", true) ? -100 : 100;
  record.verdict = kNotDetected;
  record.flags = 0;
  return record;
}

// Pattern hits in the matcher's order; a "v2,<tag>,<name>" signature only when its tag is in
// the scan's tag set.
void matchPatterns(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                   uint32_t options, const std::atomic<int32_t>* stop, const std::set<std::string>& tags,
                   DetectionList& list) {
  ScopeTimer timer = span("Scanner.Engine2.Scan.Check2");
  static const int32_t neverStop = 0;
  const int32_t* stopWord = stop ? reinterpret_cast<const int32_t*>(stop) : &neverStop;
  for (const uint32_t id : matcher.match(data, size, nullptr, stopWord, (options & kMatcherIdListBit) != 0)) {
    std::string tag;
    const std::string name = names.nameAndTagOf(id, tag);
    if (!tag.empty() && !tags.count(tag)) continue;
    list.append(makeRecord(name));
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
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }

  std::vector<int32_t> hashIds;
  {
    ScopeTimer timer = span("Scanner.Engine2.Scan.Check1");
    hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  }
  for (const int32_t id : hashIds) {
    if (static_cast<uint32_t>(id) != kWhitelistId) continue;
    hit("Scanner.Engine2.Scan.Whitelist");
    list.append(makeRecord("whitelist.sigdb"));
    if (settled) *settled = 1;
    return list;
  }
  for (const int32_t id : hashIds) list.append(makeRecord(names.nameOf(static_cast<uint32_t>(id))));

  if (request.options & kOptionBytePatterns) {
    matchPatterns(*matcher, file.data(), file.size(), names, request.options, stop, tags, list);
  }

  if (!(request.flags & kScanUnknownContentMode) && tags.empty()) makeYaraReady();

  if (settled && (!stop || stop->load() == 0)) *settled = 1;
  return list;
}

int32_t Engine2Database::scanBuffer(const uint8_t* buffer, uint32_t length, NameCache& names,
                                    const std::wstring& /*label*/, uint32_t options,
                                    const std::atomic<int32_t>* stop, const std::set<std::string>& tags,
                                    DetectionList& list) {
  if (!(options & kOptionBytePatterns)) return 1;
  matchPatterns(*matcher, buffer, length, names, options, stop, tags, list);
  return 1;
}
