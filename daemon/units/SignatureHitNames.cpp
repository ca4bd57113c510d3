/*
 * Turns the numeric ids that the hash and pattern matchers report into named records. Ids are
 * resolved through the name cache, converted to wide characters in a fixed-size field, and scored
 * by their name. Hash hits can settle a scan through the white list, whereas pattern hits are only
 * ever appended.
 */
#include "units/SignatureHitNames.h"

#include <algorithm>
#include <cstdlib>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/DetectionList.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "signatures/NameCache.h"

namespace SignatureHitNames {

void fillName(wchar_t (&field)[kDetectionNameCapacity], const std::string& name, size_t limit) {
  std::fill(std::begin(field), std::end(field), L'\0');
  limit = std::min(limit, kDetectionNameCapacity - 1);
  // A conversion that fails midway may already have written the leading characters, so the field
  // is wiped again. When exactly limit characters are written no terminator is added, and the zero
  // fill above supplies it.
  if (std::mbstowcs(field, name.c_str(), limit) == static_cast<size_t>(-1)) {
    std::fill(std::begin(field), std::end(field), L'\0');
  }
  field[kDetectionNameCapacity - 1] = L'\0';
}

std::vector<BufferHit> bufferHits(const std::vector<uint32_t>& ids, NameCache& names, const MalwareFlagTable& flags) {
  std::vector<BufferHit> hits;
  hits.reserve(ids.size());
  for (const uint32_t id : ids) {
    BufferHit hit;
    hit.tag = 0;
    fillName(hit.name, names.nameOf(id), kDetectionNameCapacity - 1);
    int32_t flag = 0;
    // The lookup uses the name as stored in the field, so a name that was cut or could not be
    // converted is looked up in that form.
    flags.lookup(std::wstring(hit.name), &flag, nullptr);
    hit.flags = static_cast<uint32_t>(flag);
    hits.push_back(hit);
  }
  return hits;
}

DetectionRecord signatureRecord(const std::string& name, size_t limit) {
  DetectionRecord record;
  record.tag = kSignatureHitTag;
  fillName(record.name, name, limit);
  // The score is decided from the full name, not the cut one, so a small limit can't hide the
  // prefix.
  record.score = startsWith(name, "whitelist.", true) ? -100 : 100;
  return record;
}

// The matchers read the stop flag as a plain 32-bit word with atomic loads.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && alignof(std::atomic<int32_t>) == alignof(int32_t));

const int32_t* stopWordOf(const std::atomic<int32_t>* stop) {
  static const int32_t neverStop = 0;
  return stop ? reinterpret_cast<const int32_t*>(stop) : &neverStop;
}

bool appendHashHits(const std::vector<int32_t>& hashIds, NameCache& names, DetectionList& list) {
  for (const int32_t id : hashIds) {
    // The white-list id is searched for in a pass of its own, before anything is appended. Hits 7,
    // white list, 9 therefore give one record, wherever that id stands, and clearing the list also
    // drops records it held before the call.
    if (static_cast<uint32_t>(id) != NameCache::kWhitelistSigdbId) continue;
    list.clear();
    list.append(signatureRecord("whitelist.sigdb"));
    return true;
  }
  for (const int32_t id : hashIds) list.append(signatureRecord(names.nameOf(static_cast<uint32_t>(id))));
  return false;
}

void appendPatternHits(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                       uint32_t options, const std::atomic<int32_t>* stop, DetectionList& list) {
  for (const uint32_t id : matcher.match(data, size, nullptr, stopWordOf(stop), (options & kOptionMatcherMode) != 0)) {
    // Nothing here removes duplicates: a pattern found in both the raw and the normalised script
    // is appended by each call.
    list.append(signatureRecord(names.nameOf(id)));
  }
}

}  // namespace SignatureHitNames
