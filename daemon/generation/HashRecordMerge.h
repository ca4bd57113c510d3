#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class SignatureBundle;
struct BundleEntryStream;
class NameCache;
class Engine1Database;
class Engine2Database;
class Engine3Database;
class Engine7Database;
class ScriptDatabase;
class RtfDatabase;

// One record of a hash-record entry in memory. Entries are runs of fixed-layout records with no
// header or count; the five kinds differ in which fields they carry:
//   1 ".bmd5"     L, name, size, MD5
//   2 ".bmd5_v2"  L1, name, L2, type tag, size, MD5
//   3 ".bwl2"     size, MD5, SHA-1                      (white-list record)
//   4 ".bwl_v2"   L, type tag, size, MD5, SHA-1         (white-list record)
//   5 ".acc_md5"  L, name, n, n category ids, size, MD5
// Lengths are single bytes, size, n and the ids 32-bit little-endian. White-list records are
// named "!!WL"; kinds 1, 3 and 5 have the tag "pe".
struct HashRecord {
  static constexpr uint32_t kMaxCategoryIds = 1024;

  char name[128];
  char typeTag[32];
  uint8_t md5[16];
  uint8_t sha1[20];
  uint32_t categoryIds[kMaxCategoryIds];
  uint32_t categoryIdCount;
  uint8_t hasSha1;
  uint32_t size;
  // Set before each read and cleared only when a whole record was read; a set flag means the
  // entry has no more records.
  uint8_t invalid;
};

// One open hash-record entry of a bundle pass and its kind (1 to 5).
struct HashRecordSource {
  BundleEntryStream* stream = nullptr;
  int32_t kind = 0;
};

namespace Scanner {

// Each reads the next record of its kind into record. A record whose name (over 127 bytes), tag
// (over 31 bytes) or id count (over 1024) doesn't fit the record is passed over with a trace
// line and the next one is read. At the end of the entry, or on a record cut short, invalid
// stays set and the record's other fields hold nothing usable.
void readHashRecordV1(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record);
void readHashRecordV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record);
void readWhitelistRecord(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record);
void readWhitelistRecordV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record);
void readCategoryHashRecord(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record);
// The reader of a kind; false for a kind outside 1 to 5 (the record is left invalid).
bool readHashRecord(SignatureBundle& bundle, BundleEntryStream* stream, int32_t kind, HashRecord& record);

// Reads all the sources at once and adds their records to the units' hash sets in ascending MD5
// order (bytes compared unsigned; on equal digests the source listed first goes first), holding
// one record per source in memory. Each record's tag chooses the unit: "pe" the PE unit, "any",
// "js"/"vbs" script, "rtf", "pdf", "cfb" the Office unit, anything else "_unk". Every record
// taken counts as one loaded signature, whatever its hash set answered. The caller closes the
// streams.
void mergeHashRecords(SignatureBundle& bundle, const std::vector<HashRecordSource>& sources, NameCache& nameCache,
                      Engine1Database& peUnit, Engine2Database& unkUnit, Engine2Database& anyUnit,
                      ScriptDatabase& scriptUnit, RtfDatabase& rtfUnit, Engine3Database& pdfUnit,
                      Engine7Database& oleUnit);
// The merge order alone: hands every record of the sources to take, in the order above.
void mergeHashRecordSources(SignatureBundle& bundle, const std::vector<HashRecordSource>& sources,
                            const std::function<void(const HashRecord&)>& take);

}  // namespace Scanner
