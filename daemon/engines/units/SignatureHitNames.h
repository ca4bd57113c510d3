#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/BufferHit.h"
#include "scanner/DetectionRecord.h"

class MalwareFlagTable;
class NameCache;

// Verdict names as the buffer, path-name, memory and RTF scans put them into their records.
namespace SignatureHitNames {

// The name through the process locale's multibyte conversion into the zero-filled field, at
// most limit characters (the field keeps its terminator). A name the locale can't convert
// leaves the field empty rather than half written.
void fillName(wchar_t (&field)[kDetectionNameCapacity], const std::string& name, size_t limit);

// One hit per id, in the order given: tag 0, the id's name and the malware flag of that name.
std::vector<BufferHit> bufferHits(const std::vector<uint32_t>& ids, NameCache& names, const MalwareFlagTable& flags);

}  // namespace SignatureHitNames
