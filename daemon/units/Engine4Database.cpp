/*
 * Looks for entry-point and section anomalies in 32-bit PE images. The byte patterns act as a
 * cheap gate: a hit on the built-in signature starts the EntryPointWalker, while the section
 * checks run on every image that parses. load and save share the loaded flag, which decides
 * whether save must add the built-in signature.
 */
#include "units/Engine4Database.h"

#include <memory>
#include <set>
#include <vector>

#include "parsers/pe/Engine4SectionChecks.h"
#include "parsers/pe/PeParser.h"
#include "units/EntryPointWalker.h"
#include "units/SignatureHitNames.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"

namespace {

constexpr uint64_t kMinimumSize = 4;

DetectionRecord verdictRecord(const wchar_t* name) {
  DetectionRecord record;
  record.tag = kSignatureHitTag;
  record.setName(name);
  record.score = 100;
  record.verdict = kDetected;
  record.flags = 0;
  return record;
}

}  // namespace

Engine4Database::Engine4Database() : HashPatternUnit("PEHC") {}

bool Engine4Database::load() {
  if (!HashPatternUnit::load()) return false;
  // Set only after the base has loaded, because save reads it to avoid adding the built-in
  // signature a second time.
  loaded = 1;
  return true;
}

void Engine4Database::save() {
  // A loaded unit's matcher holds the built-in signature from the save that wrote its files.
  if (loaded == 0) {
    std::string location = kBuiltInLocation;
    std::string pattern = kBuiltInPattern;
    matcher->addSignature(kBuiltInSignatureId, location, pattern, true);
  }
  // Must follow the addition above, or the written files would lack the built-in signature.
  HashPatternUnit::save();
}

DetectionList Engine4Database::scan(int32_t descriptor, const std::wstring& path, uint32_t options, int32_t* settled,
                                    const std::atomic<int32_t>* stop) {
  VlPerformance::ScopeTimer whole = VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Engine4.Scan");
  if (settled) *settled = 0;
  DetectionList list;
  int32_t completed = 1;

  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }
  auto pe = std::make_unique<PeParser>();
  if (pe->Attach(file.data(), file.size()) != PeParser::kValid || pe->magic() != PeParser::kMagicPe32) {
    if (settled) *settled = 1;
    return list;
  }

  const int32_t* stopWord = SignatureHitNames::stopWordOf(stop);
  const std::vector<uint32_t> hits =
      matcher->match(file.data(), file.size(), pe.get(), stopWord, (options & kOptionMatcherMode) != 0);
  // Pattern hits make no records of their own here; the set only answers whether the built-in id
  // is among them.
  const std::set<uint32_t> ids(hits.begin(), hits.end());

  if (ids.count(kBuiltInSignatureId)) {
    if (stop && stop->load() != 0) {
      // The walk is skipped, so settled stays 0 at the end; the section checks below still run.
      completed = 0;
    } else {
      EntryPointWalker walker(*pe, file.data(), file.size());
      // The walker clears completed when a stop interrupts it, which also keeps settled at 0.
      if (walker.checkEntryPoint(stop, &completed)) list.append(verdictRecord(kEntryPointVerdict));
    }
  }

  {
    VlPerformance::ScopeTimer timer =
        VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Engine4.Scan.X1");
    Engine4SectionChecks checks;
    const int result = checks.check(*pe);
    // Results 1 to 5 pick a verdict by position, so 3 takes kSectionVerdicts[2], the "GenA" name.
    // Any other result adds nothing, which also keeps the index inside the array.
    if (result >= 1 && result <= 5) list.append(verdictRecord(kSectionVerdicts[result - 1]));
  }

  if (completed == 1 && settled) *settled = 1;
  return list;
}
