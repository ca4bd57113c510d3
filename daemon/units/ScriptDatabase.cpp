/*
 * Scans a script in up to three passes that share one result list: whole-file hashes, byte
 * patterns over the raw bytes, then the same patterns over a normalised rewrite of the script. A
 * white-list hash hit ends the scan before any pattern runs, while other hash hits stay in the
 * list and the pattern passes add to them. The rewrite is built in a fixed order, evaluator,
 * normaliser, then output, and a failure in any of these steps just ends the scan with the hits
 * found so far.
 */
#include "units/ScriptDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "units/SignatureHitNames.h"
#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/files/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

constexpr uint64_t kMinimumSize = 4;

}  // namespace

ScriptDatabase::ScriptDatabase() : HashPatternUnit("Script", "_scriptm", "_scriptb") {}

DetectionList ScriptDatabase::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                   uint8_t /*flags*/, int32_t* contentSkipped, const std::atomic<int32_t>* stop) {
  if (contentSkipped) *contentSkipped = 0;
  DetectionList list;
  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    if (file.answer() == MapAnswer::TooSmall && contentSkipped) *contentSkipped = 1;
    return list;
  }
  const std::vector<int32_t> hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  if (SignatureHitNames::appendHashHits(hashIds, names, list)) {
    if (contentSkipped) *contentSkipped = 1;
    return list;
  }
  // For a file of 3,000,000 bytes the raw patterns see all of it, but only the first 1,000,000
  // bytes are evaluated.
  scanBuffer(file.data(), file.size(), std::min(file.size(), kEvaluationLimit), names, path, options, contentSkipped,
             stop, list);
  return list;
}

bool ScriptDatabase::scanBuffer(const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, NameCache& names,
                                const std::wstring& /*path*/, uint32_t options, int32_t* /*contentSkipped*/,
                                const std::atomic<int32_t>* stop, DetectionList& list) {
  if (!(options & kOptionBytePatterns)) return true;
  // With a null buffer the size must drop to 0, since both the matcher and the evaluation bound
  // below use it.
  if (!bytes) size = 0;
  SignatureHitNames::appendPatternHits(*matcher, bytes, size, names, options, stop, list);

  // Every caller's evaluation is bounded, scripts found inside documents included, so the
  // normalised text and its work stay small whatever the size of the buffer.
  const uint64_t length = std::min({evaluationLength, size, kEvaluationLimit});
  std::vector<uint8_t> normalised;
  {
    // The inner scopes free the evaluator before normalising starts, and the evaluation and
    // normaliser before the second match, so their memory is not held together with the matcher's
    // work.
    ScriptEvaluation evaluation;
    {
      ScriptEvaluator evaluator;
      if (!evaluator.run(bytes, length, "js", evaluation)) return true;
    }
    ScriptNormalizer normalizer;
    if (!normalizer.normalize(evaluation, evaluation.variableNames, evaluation.functionNames)) return true;
    if (!normalizer.createNormalOutput(evaluation, length, normalised)) return true;
  }
  SignatureHitNames::appendPatternHits(*matcher, normalised.data(), normalised.size(), names, options, stop, list);
  return true;
}
