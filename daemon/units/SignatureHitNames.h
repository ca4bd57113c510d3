#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/core/BufferHit.h"
#include "scanner/core/DetectionRecord.h"

class BinarySignatureMatcher;
class DetectionList;
class MalwareFlagTable;
class NameCache;

// Verdict names as the scans put them into their records, and the hash and pattern hits the
// file units turn into signature records.
namespace SignatureHitNames {

// The name through the process locale's multibyte conversion into the zero-filled field, at
// most limit characters (the field keeps its terminator). A name the locale can't convert
// leaves the field empty rather than half written.
void fillName(wchar_t (&field)[kDetectionNameCapacity], const std::string& name, size_t limit);

// One hit per id, in the order given: tag 0, the id's name and the malware flag of that name.
std::vector<BufferHit> bufferHits(const std::vector<uint32_t>& ids, NameCache& names, const MalwareFlagTable& flags);

// A signature hit record: at most limit characters of the name (as fillName) and score 100, or
// -100 for a "whitelist." name; verdict and flags stay at their defaults.
DetectionRecord signatureRecord(const std::string& name, size_t limit = kDetectionNameCapacity - 1);

// The caller's stop flag as the matchers read it, a plain 32-bit word; a word that is never set
// when there is no flag.
const int32_t* stopWordOf(const std::atomic<int32_t>* stop);

// The whole-file hash hits of a scan. When they hold the white-list id the list gets the one
// "whitelist.sigdb" record and the answer is true: the scan is settled. Otherwise every hit is
// appended as a record, in order, and the answer is false.
bool appendHashHits(const std::vector<int32_t>& hashIds, NameCache& names, DetectionList& list);

// Every pattern hit of data, in the matcher's order, appended as a record. The matcher-mode
// option bit picks the matcher's id-list mode.
void appendPatternHits(BinarySignatureMatcher& matcher, const uint8_t* data, uint64_t size, NameCache& names,
                       uint32_t options, const std::atomic<int32_t>* stop, DetectionList& list);

}  // namespace SignatureHitNames
