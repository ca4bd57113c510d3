/*
 * Scans scripts in two steps: whole-file hashes first, then byte patterns over the raw bytes and
 * over a normalised text made by evaluating them as JavaScript. A whitelisted hash ends the scan
 * before any pattern runs. Both steps turn ids into names through the NameCache and append records
 * to one DetectionList, and buffers that don't come from a file can enter at scanBuffer directly.
 */
#include "engines/units/ScriptDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"
#include "scanner/FileScanRequest.h"
#include "scanner/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

constexpr uint64_t kMinimumSize = 4;

// The matchers read the stop flag as a plain 32-bit word with atomic loads.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && alignof(std::atomic<int32_t>) == alignof(int32_t));

// A signature record: the name through the process locale's multibyte conversion into the
// zero-filled field, cut so that the field keeps its terminator.
DetectionRecord makeRecord(const std::string& name) {
  DetectionRecord record;
  record.tag = kSignatureHitTag;
  // The count leaves the last element free, as mbstowcs writes no terminator when the name fills
  // all the characters it was allowed.
  if (std::mbstowcs(record.name, name.c_str(), kDetectionNameCapacity - 1) == static_cast<size_t>(-1)) {
    std::fill(std::begin(record.name), std::end(record.name), L'\0');  // no partial name
  }
  record.name[kDetectionNameCapacity - 1] = L'\0';
  // The sign tells the two kinds of record apart: a name starting with "whitelist." scores -100,
  // other names score 100.
  record.score = startsWith(name, "whitelist.", true) ? -100 : 100;
  return record;
}

void matchPatterns(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                   uint32_t options, const std::atomic<int32_t>* stop, DetectionList& list) {
  // Stands in for a missing stop flag, so the matcher gets a valid word that stays 0.
  static const int32_t neverStop = 0;
  const int32_t* stopWord = stop ? reinterpret_cast<const int32_t*>(stop) : &neverStop;
  for (const uint32_t id : matcher.match(data, size, nullptr, stopWord, (options & kOptionMatcherMode) != 0)) {
    list.append(makeRecord(names.nameOf(id)));
  }
}

}  // namespace

ScriptDatabase::ScriptDatabase() : HashPatternUnit("Script", "_scriptm", "_scriptb") {}

DetectionList ScriptDatabase::scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                                   uint8_t /*flags*/, int32_t* contentSkipped, const std::atomic<int32_t>* stop) {
  if (contentSkipped) *contentSkipped = 0;
  DetectionList list;
  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    // Of the answers other than Mapped, only a file that is too small is reported as skipped; the
    // rest return an empty list with the flag still 0.
    if (file.answer() == MapAnswer::TooSmall && contentSkipped) *contentSkipped = 1;
    return list;
  }
  const std::vector<int32_t> hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  // Runs over all ids before any name is added, so a whitelist id anywhere in the list wins: with
  // ids {7, whitelist} the result is the whitelist record alone.
  for (const int32_t id : hashIds) {
    if (static_cast<uint32_t>(id) != NameCache::kWhitelistSigdbId) continue;
    list.append(makeRecord("whitelist.sigdb"));
    if (contentSkipped) *contentSkipped = 1;
    return list;
  }
  for (const int32_t id : hashIds) list.append(makeRecord(names.nameOf(static_cast<uint32_t>(id))));
  scanBuffer(file.data(), file.size(), std::min(file.size(), kEvaluationLimit), names, path, options,
             contentSkipped, stop, list);
  return list;
}

bool ScriptDatabase::scanBuffer(const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, NameCache& names,
                                const std::wstring& /*path*/, uint32_t options, int32_t* /*contentSkipped*/,
                                const std::atomic<int32_t>* stop, DetectionList& list) {
  if (!(options & kOptionBytePatterns)) return true;
  // With no buffer the size must be 0, which also brings the evaluation length below to 0.
  if (!bytes) size = 0;
  matchPatterns(*matcher, bytes, size, names, options, stop, list);

  // Every caller's evaluation is bounded, scripts found inside documents included, so the
  // normalised text and its work stay small whatever the size of the buffer.
  const uint64_t length = std::min({evaluationLength, size, kEvaluationLimit});
  // Declared outside the block so that it outlives the evaluation, whose memory is released before
  // the second match starts.
  std::vector<uint8_t> normalised;
  {
    ScriptEvaluation evaluation;
    {
      ScriptEvaluator evaluator;
      // Text that can't be evaluated or normalised is no error: the hits from the raw bytes stay
      // in the list.
      if (!evaluator.run(bytes, length, "js", evaluation)) return true;
    }
    ScriptNormalizer normalizer;
    if (!normalizer.normalize(evaluation, evaluation.variableNames, evaluation.functionNames)) return true;
    if (!normalizer.createNormalOutput(evaluation, length, normalised)) return true;
  }
  matchPatterns(*matcher, normalised.data(), normalised.size(), names, options, stop, list);
  return true;
}
