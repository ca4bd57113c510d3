/*
 * Scans one mapped file in steps that add to a single list: whole-file hashes, byte patterns over
 * the raw bytes, then, if the file parses as an OLE compound document, patterns over its VBA
 * streams and a model verdict. A whitelisted hash ends the scan with one record. Byte patterns
 * depend on an option bit; the model step does not. settled becomes 1 only for a whitelisted or
 * too small file, so a scan that runs through to the model leaves it 0.
 */
#include "engines/units/Engine7Database.h"

#include <cstdlib>
#include <vector>

#include "foundation/StringHelpers.h"
#include "foundation/VlPerfMon.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"
#include "scanner/FileScanRequest.h"
#include "scanner/MappedFile.h"
#include "signatures/NameCache.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;

constexpr uint32_t kWhitelistId = NameCache::kWhitelistSigdbId;
constexpr uint64_t kMinimumSize = 4;

// The matchers read the stop flag as a plain 32-bit word with atomic loads.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && alignof(std::atomic<int32_t>) == alignof(int32_t));

ScopeTimer span(const char* point) { return VlPerfMon::GetInstance().StartScopeTimer(point); }

// A signature record: the name through the process locale's multibyte conversion into the
// zero-filled field, cut so that the field keeps its terminator.
DetectionRecord makeRecord(const std::string& name) {
  DetectionRecord record;
  record.tag = kSignatureHitTag;
  // mbstowcs may have stored part of the name before it meets a character it can't convert, so the
  // whole field is wiped. It also writes no terminator when the name fills the limit, hence the
  // explicit one below.
  if (std::mbstowcs(record.name, name.c_str(), kDetectionNameCapacity - 1) == static_cast<size_t>(-1)) {
    std::fill(std::begin(record.name), std::end(record.name), L'\0');
  }
  record.name[kDetectionNameCapacity - 1] = L'\0';
  // "whitelist.sigdb" scores -100, while a name without that prefix scores 100.
  record.score = startsWith(name, "whitelist.", true) ? -100 : 100;
  record.verdict = kNotDetected;
  record.flags = 0;
  return record;
}

void matchPatterns(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                   uint32_t options, const std::atomic<int32_t>* stop, DetectionList& list) {
  // Gives the matcher a valid word to poll when the caller passes no stop flag; being static, it
  // outlives the call.
  static const int32_t neverStop = 0;
  const int32_t* stopWord = stop ? reinterpret_cast<const int32_t*>(stop) : &neverStop;
  for (const uint32_t id : matcher.match(data, size, nullptr, stopWord, (options & kOptionMatcherMode) != 0)) {
    list.append(makeRecord(names.nameOf(id)));
  }
}

}  // namespace

Engine7Database::Engine7Database() : HashPatternModelUnit("OLE") {}

DetectionList Engine7Database::scan(int32_t descriptor, NameCache& names, const std::wstring& path,
                                    uint32_t options, int32_t* settled, const std::atomic<int32_t>* stop,
                                    int32_t level) {
  ScopeTimer whole = span("Scanner.Engine7.Scan");
  if (settled) *settled = 0;
  DetectionList list;

  const MappedFile file(descriptor, path, kMinimumSize);
  if (file.answer() != MapAnswer::Mapped) {
    // A file under 4 bytes counts as settled with no hits; the other mapping failures leave
    // settled at 0.
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }

  std::vector<int32_t> hashIds;
  {
    ScopeTimer timer = span("Scanner.Engine7.Scan.Check1");
    hashIds = hashSet->match(file.data(), file.size(), nullptr, false, stop);
  }
  // All ids are searched before any is recorded, so a whitelist id wins even when it comes last
  // among other hits.
  for (const int32_t id : hashIds) {
    if (static_cast<uint32_t>(id) != kWhitelistId) continue;
    list.clear();
    list.append(makeRecord("whitelist.sigdb"));
    if (settled) *settled = 1;
    return list;
  }
  for (const int32_t id : hashIds) list.append(makeRecord(names.nameOf(static_cast<uint32_t>(id))));

  const bool patterns = (options & kOptionBytePatterns) != 0;
  if (patterns) {
    ScopeTimer timer = span("Scanner.Engine3.Scan.Check2");
    matchPatterns(*matcher, file.data(), file.size(), names, options, stop, list);
  }

  OleCompoundReader reader;
  VbaProjectExtractor extractor;
  bool parsed = false;
  {
    ScopeTimer timer = span("Scanner.Engine7.Scan.OLE");
    parsed = reader.parse(file.data(), file.size(), path);
  }
  // A file that isn't a compound document keeps the hash and pattern hits found so far.
  if (!parsed) return list;

  ScopeTimer timer = span("Scanner.Engine7.Detect.VBA");
  std::vector<VbaStream> sources;
  // The streams are extracted twice with different flags: this set goes to the pattern matcher,
  // the one below to the model.
  extractor.extractVbaStreams(&reader, sources, true);
  if (patterns) {
    for (const VbaStream& source : sources) {
      if (source.bytes.empty()) continue;
      matchPatterns(*matcher, source.bytes.data(), source.bytes.size(), names, options, stop, list);
    }
  }
  // Destroys the first set before the second extraction, so both are not held at once.
  sources.clear();
  std::vector<VbaStream> stored;
  extractor.extractVbaStreams(&reader, stored, false);
  // Without any VBA stream the model is not asked and no verdict is added.
  if (!stored.empty()) {
    ModelVerdict verdict;
    std::vector<int64_t> exportRow;
    model->classify(verdict, level, &exportRow, stored, false, false);
    list.addModelVerdict(verdict, level, true, true);
  }
  return list;
}
