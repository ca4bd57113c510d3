/*
 * Converts verdict names to wide characters and builds buffer hits from matched ids, each name
 * passing through fillName before its flag is looked up.
 */
#include "engines/units/SignatureHitNames.h"

#include <algorithm>
#include <cstdlib>

#include "scanner/MalwareFlagTable.h"
#include "signatures/NameCache.h"

namespace SignatureHitNames {

void fillName(wchar_t (&field)[kDetectionNameCapacity], const std::string& name, size_t limit) {
  std::fill(std::begin(field), std::end(field), L'\0');
  // A larger limit is cut to the field, so mbstowcs can't write past its end.
  limit = std::min(limit, kDetectionNameCapacity - 1);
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
    // Looks up the name as stored, after any cutting; flag stays 0 if lookup writes nothing.
    flags.lookup(std::wstring(hit.name), &flag, nullptr);
    hit.flags = static_cast<uint32_t>(flag);
    hits.push_back(hit);
  }
  return hits;
}

}  // namespace SignatureHitNames
