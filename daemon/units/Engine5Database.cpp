/*
 * Matches process memory and command lines against two separate signature sets. Both public scans
 * go through scanWith and differ only in the matcher they pass, so scoring, flags and verdict
 * handling stay the same for both. The unit's file operations treat the two matchers as a pair:
 * exists, load and create succeed only when both do.
 */
#include "units/Engine5Database.h"

#include "units/SignatureHitNames.h"
#include "units/UnitParts.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "signatures/NameCache.h"

namespace {

constexpr int32_t kVerdictDetected = 4;

DetectionList scanWith(BinarySignatureMatcher& matcher, NameCache& names, const MalwareFlagTable& flags,
                       const uint8_t* buffer, uint64_t length, uint32_t options, int32_t* settled,
                       const std::atomic<int32_t>* stop, int32_t* verdict) {
  auto& profiler = VlPerformance::VlPerfMon::GetInstance();
  VlPerformance::ScopeTimer whole = profiler.StartScopeTimer("Scanner.Engine5.Scan");
  if (settled) *settled = 0;
  DetectionList list;
  if (!(options & kOptionBytePatterns)) return list;

  VlPerformance::ScopeTimer matching = profiler.StartScopeTimer("Scanner.Engine5.Scan.Check2");
  const int32_t* stopWord = SignatureHitNames::stopWordOf(stop);
  for (const uint32_t id : matcher.match(buffer, length, nullptr, stopWord, (options & kOptionMatcherMode) != 0)) {
    DetectionRecord record;
    record.clear();
    SignatureHitNames::fillName(record.name, names.nameOf(id), kDetectionNameCapacity - 1);
    // The name is read back from the record, so the flag lookup and the whitelist test see it
    // exactly as stored, within the capacity limit.
    const std::wstring name(record.nameView());
    // Starts at 0, so the record carries no flags if the lookup writes nothing.
    int32_t flag = 0;
    flags.lookup(name, &flag, nullptr);
    record.flags = static_cast<uint32_t>(flag);
    // A whitelist hit scores -100 and leaves verdict alone. It does not undo an earlier detection:
    // a detected name followed by a whitelisted one still ends with verdict 4, and both records
    // stay in the list.
    if (startsWithWide(name, L"whitelist.", true)) {
      record.score = -100;
    } else {
      record.score = 100;
      if (verdict) *verdict = kVerdictDetected;
    }
    list.append(std::move(record));
  }
  return list;
}

}  // namespace

Engine5Database::Engine5Database()
    : matcher(std::make_unique<BinarySignatureMatcher>("")),
      commandMatcher(std::make_unique<BinarySignatureMatcher>("")) {}

// Releases matcher first; plain member destruction would start with commandMatcher, which is
// declared last.
Engine5Database::~Engine5Database() {
  matcher.reset();
  commandMatcher.reset();
}

void Engine5Database::setPath(const std::string& unitPath) {
  // For a unit path "base_mems" the files are "base_mems_peb" and "base_mems_peb_cmd".
  matcher->setPath(unitPath + "_peb");
  commandMatcher->setPath(unitPath + "_peb_cmd");
}

bool Engine5Database::exists() { return matcher->exists() && commandMatcher->exists(); }

// If the second load fails the result is false, though the first matcher has already loaded.
bool Engine5Database::load() { return matcher->load() && commandMatcher->load(); }

bool Engine5Database::create() {
  if (!matcher->create()) return false;
  return commandMatcher->create() != 0;
}

void Engine5Database::save() {
  UnitParts::saveMatcher(*matcher);
  UnitParts::saveMatcher(*commandMatcher);
}

DetectionList Engine5Database::scanMemory(NameCache& names, const MalwareFlagTable& flags, const uint8_t* buffer,
                                          uint64_t length, uint32_t options, int32_t* settled,
                                          const std::atomic<int32_t>* stop, int32_t* verdict) const {
  return scanWith(*matcher, names, flags, buffer, length, options, settled, stop, verdict);
}

DetectionList Engine5Database::scanCommandLine(NameCache& names, const MalwareFlagTable& flags, const uint8_t* buffer,
                                               uint64_t length, uint32_t options, int32_t* settled,
                                               const std::atomic<int32_t>* stop, int32_t* verdict) const {
  return scanWith(*commandMatcher, names, flags, buffer, length, options, settled, stop, verdict);
}
