/*
 * Reads hash records of five kinds from several bundle entries and merges them by md5 into the
 * hash sets of the units. A record goes from its kind's reader through readWith into the merge,
 * then to the name cache, whose id is stored with the hash in the set its type tag selects. The
 * invalid field is the end signal between these steps: it stays set at the end of an entry, on a
 * cut record, for a missing stream and for an unknown kind. The output is in md5 order only if
 * each source is sorted that way.
 */
#include "generation/HashRecordMerge.h"

#include <cstring>
#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine3Database.h"
#include "units/Engine7Database.h"
#include "units/RtfDatabase.h"
#include "units/ScriptDatabase.h"
#include "foundation/Log.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"
#include "generation/EntryReaders.h"

namespace {

constexpr const char* kWhitelistName = "!!WL";
// Given to the kinds that store no tag (1, 3 and 5), and compared again in mergeHashRecords.
constexpr const char* kPeTag = "pe";

// Reads exactly count bytes of the entry; false on a short read.
bool take(SignatureBundle& bundle, BundleEntryStream* stream, void* out, size_t count) {
  // A text of length 0 is valid, so it must not look like a short read.
  if (count == 0) return true;
  return bundle.read(out, 1, count, stream) == count;
}

bool takeLength(SignatureBundle& bundle, BundleEntryStream* stream, uint8_t& length) {
  return take(bundle, stream, &length, 1);
}

// Low byte first, put together by shifts so the host's byte order doesn't matter: 10 27 00 00
// gives 0x2710, which is 10000. On a short read value is left untouched.
bool takeU32(SignatureBundle& bundle, BundleEntryStream* stream, uint32_t& value) {
  uint8_t b[4];
  if (!take(bundle, stream, b, 4)) return false;
  value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
  return true;
}

// Reads a text of length bytes into a field of capacity bytes (terminator included). A text
// that doesn't fit is read past and reported through fits = false.
bool takeText(SignatureBundle& bundle, BundleEntryStream* stream, uint8_t length, char* field, size_t capacity,
              bool& fits) {
  // Holds the longest text a one-byte length can announce, 255 bytes.
  char text[256];
  if (!take(bundle, stream, text, length)) return false;
  // The terminator needs a byte too: a field of 64 holds 63 characters, and a length of 64 is
  // refused. The bytes are already read by now, so the stream stands at the next field either way.
  if (length >= capacity) {
    fits = false;
    return true;
  }
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

// Reads past count bytes of ids that are not kept; false on a short read.
bool skipBytes(SignatureBundle& bundle, BundleEntryStream* stream, uint64_t count) {
  // Reads in pieces to keep the stack use fixed: 10000 bytes go as 4096, 4096 and 1808.
  uint8_t scratch[4096];
  while (count > 0) {
    const size_t piece = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
    if (!take(bundle, stream, scratch, piece)) return false;
    count -= piece;
  }
  return true;
}

// strncpy adds no terminator when the text fills the space, so the last byte is set by hand.
void setText(char* field, size_t capacity, const char* text) {
  std::strncpy(field, text, capacity - 1);
  field[capacity - 1] = '\0';
}

// Resets just the fields that not every reader sets. Name, tag, size and md5 are overwritten by
// each complete read, while sha1 and categoryIds may hold old bytes and count only when hasSha1 or
// categoryIdCount says so.
void beginRecord(HashRecord& record) {
  record.invalid = 1;
  record.categoryIdCount = 0;
  record.hasSha1 = 0;
}

// One attempt of a kind: false at the end of the entry or on a cut record; fits = false for a
// whole record that can't be held.
using RecordReader = bool (*)(SignatureBundle&, BundleEntryStream*, HashRecord&, bool& fits);

// The order of the calls is the record's layout, and || stops at the first short read. A 5-byte
// name puts 1 + 5 + 4 = 10 bytes before the md5. A name that doesn't fit only clears fits, so the
// rest is still read and the stream reaches the next record.
bool readV1(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& r, bool& fits) {
  uint8_t length = 0;
  if (!takeLength(bundle, stream, length) || !takeText(bundle, stream, length, r.name, sizeof r.name, fits) ||
      !takeU32(bundle, stream, r.size) || !take(bundle, stream, r.md5, sizeof r.md5))
    return false;
  setText(r.typeTag, sizeof r.typeTag, kPeTag);
  return true;
}

// Kind 1 with a length-prefixed type tag between name and size.
bool readV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& r, bool& fits) {
  uint8_t nameLength = 0, tagLength = 0;
  if (!takeLength(bundle, stream, nameLength) || !takeText(bundle, stream, nameLength, r.name, sizeof r.name, fits) ||
      !takeLength(bundle, stream, tagLength) ||
      !takeText(bundle, stream, tagLength, r.typeTag, sizeof r.typeTag, fits) || !takeU32(bundle, stream, r.size) ||
      !take(bundle, stream, r.md5, sizeof r.md5))
    return false;
  return true;
}

// Has no text fields, so each record fits and gets the same fixed name.
bool readWhitelist(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& r, bool&) {
  if (!takeU32(bundle, stream, r.size) || !take(bundle, stream, r.md5, sizeof r.md5) ||
      !take(bundle, stream, r.sha1, sizeof r.sha1))
    return false;
  setText(r.name, sizeof r.name, kWhitelistName);
  setText(r.typeTag, sizeof r.typeTag, kPeTag);
  r.hasSha1 = 1;
  return true;
}

// The stored tag lets a whitelist hash go to a unit other than the pe one.
bool readWhitelistV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& r, bool& fits) {
  uint8_t tagLength = 0;
  if (!takeLength(bundle, stream, tagLength) ||
      !takeText(bundle, stream, tagLength, r.typeTag, sizeof r.typeTag, fits) || !takeU32(bundle, stream, r.size) ||
      !take(bundle, stream, r.md5, sizeof r.md5) || !take(bundle, stream, r.sha1, sizeof r.sha1))
    return false;
  setText(r.name, sizeof r.name, kWhitelistName);
  r.hasSha1 = 1;
  return true;
}

bool readCategory(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& r, bool& fits) {
  uint8_t length = 0;
  uint32_t count = 0;
  if (!takeLength(bundle, stream, length) || !takeText(bundle, stream, length, r.name, sizeof r.name, fits) ||
      !takeU32(bundle, stream, count))
    return false;
  // Checked before anything is written to the fixed array. The count is widened to 64 bits before
  // multiplying, since 0x40000000 ids times 4 would wrap to 0 in 32 bits.
  if (count > HashRecord::kMaxCategoryIds) {
    fits = false;
    if (!skipBytes(bundle, stream, uint64_t{count} * 4)) return false;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      if (!takeU32(bundle, stream, r.categoryIds[i])) return false;
    }
    r.categoryIdCount = count;
  }
  // Follows the ids in oversized records too, so it is read in both cases to keep the stream
  // aligned.
  if (!takeU32(bundle, stream, r.size) || !take(bundle, stream, r.md5, sizeof r.md5)) return false;
  setText(r.typeTag, sizeof r.typeTag, kPeTag);
  return true;
}

void readWith(RecordReader reader, const char* kindName, SignatureBundle& bundle, BundleEntryStream* stream,
              HashRecord& record) {
  beginRecord(record);
  // A source without a stream thus looks like one already at its end.
  if (!stream) return;
  // Goes round again only after a whole record that didn't fit. Each round consumes input, so the
  // end of the entry stops the loop.
  for (;;) {
    bool fits = true;
    if (!reader(bundle, stream, record, fits)) {
      // The reader may have set categoryIdCount or other fields before the cut, so the record is
      // reset once more.
      beginRecord(record);
      return;
    }
    if (fits) {
      record.invalid = 0;
      return;
    }
    debugTrace("Hash record of %s too large to hold, record ignored", kindName);
    beginRecord(record);
  }
}

// The pointer is borrowed, the unit stays the owner, and it may be null. Tags not listed, an empty
// one included, go to the unknown-content unit.
HashSignatureDatabase* hashSetFor(const char* tag, Engine1Database& peUnit, Engine2Database& unkUnit,
                                  Engine2Database& anyUnit, ScriptDatabase& scriptUnit, RtfDatabase& rtfUnit,
                                  Engine3Database& pdfUnit, Engine7Database& oleUnit) {
  const std::string t = tag;
  if (t == "pe") return peUnit.hashSet.get();
  if (t == "any") return anyUnit.hashSet.get();
  if (t == "js" || t == "vbs") return scriptUnit.hashSet.get();
  if (t == "rtf") return rtfUnit.hashSet.get();
  if (t == "pdf") return pdfUnit.hashSet.get();
  if (t == "cfb") return oleUnit.hashSet.get();
  return unkUnit.hashSet.get();
}

}  // namespace

namespace Scanner {

void readHashRecordV1(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record) {
  readWith(readV1, "kind 1", bundle, stream, record);
}

void readHashRecordV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record) {
  readWith(readV2, "kind 2", bundle, stream, record);
}

void readWhitelistRecord(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record) {
  readWith(readWhitelist, "kind 3", bundle, stream, record);
}

void readWhitelistRecordV2(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record) {
  readWith(readWhitelistV2, "kind 4", bundle, stream, record);
}

void readCategoryHashRecord(SignatureBundle& bundle, BundleEntryStream* stream, HashRecord& record) {
  readWith(readCategory, "kind 5", bundle, stream, record);
}

// The result says whether the kind is known, not whether a record was read; for that, look at
// record.invalid.
bool readHashRecord(SignatureBundle& bundle, BundleEntryStream* stream, int32_t kind, HashRecord& record) {
  switch (kind) {
    case 1:
      readHashRecordV1(bundle, stream, record);
      return true;
    case 2:
      readHashRecordV2(bundle, stream, record);
      return true;
    case 3:
      readWhitelistRecord(bundle, stream, record);
      return true;
    case 4:
      readWhitelistRecordV2(bundle, stream, record);
      return true;
    case 5:
      readCategoryHashRecord(bundle, stream, record);
      return true;
    default:
      beginRecord(record);
      return false;
  }
}

void mergeHashRecordSources(SignatureBundle& bundle, const std::vector<HashRecordSource>& sources,
                            const std::function<void(const HashRecord&)>& take) {
  const size_t n = sources.size();
  if (n == 0) return;
  // One record per source, whatever the entries' sizes.
  std::unique_ptr<HashRecord[]> records(new HashRecord[n]);
  // Overwrites the source's one slot, so the reference passed to take is good only during that
  // call. The result of readHashRecord can be ignored because an unknown kind leaves the record
  // invalid.
  auto next = [&](size_t i) { readHashRecord(bundle, sources[i].stream, sources[i].kind, records[i]); };

  size_t live = 0;
  for (size_t i = 0; i < n; ++i) {
    records[i].categoryIdCount = 0;
    next(i);
    if (!records[i].invalid) ++live;
  }
  // With md5s 01 and 05 in one source and 03 in another, 01 and 03 are taken here; the second
  // source then ends, live drops to 1, and 05 is left to the loop below.
  while (live > 1) {
    size_t smallest = n;
    for (size_t i = 0; i < n; ++i) {
      if (records[i].invalid) continue;
      // n stands for "none found yet". The strict comparison lets the earlier source win a tie,
      // and equal md5s are all handed on, none dropped.
      if (smallest == n || std::memcmp(records[i].md5, records[smallest].md5, sizeof records[i].md5) < 0) smallest = i;
    }
    take(records[smallest]);
    next(smallest);
    if (records[smallest].invalid) --live;
  }
  // At most one source still has records here, so they need no comparing. A single source is
  // handled entirely by this loop.
  for (size_t i = 0; i < n; ++i) {
    while (!records[i].invalid) {
      take(records[i]);
      next(i);
    }
  }
}

void mergeHashRecords(SignatureBundle& bundle, const std::vector<HashRecordSource>& sources, NameCache& nameCache,
                      Engine1Database& peUnit, Engine2Database& unkUnit, Engine2Database& anyUnit,
                      ScriptDatabase& scriptUnit, RtfDatabase& rtfUnit, Engine3Database& pdfUnit,
                      Engine7Database& oleUnit) {
  mergeHashRecordSources(bundle, sources, [&](const HashRecord& r) {
    std::string name = r.name;
    const bool pe = std::strcmp(r.typeTag, kPeTag) == 0;
    // Category ids are passed on for pe records only. The name is added before the hash because
    // addHash stores the id it returns.
    const uint32_t id = pe ? nameCache.addName(name, "", static_cast<int>(r.categoryIdCount), r.categoryIds)
                           : nameCache.addName(name, "", 0, nullptr);
    HashSignatureDatabase* hashSet =
        hashSetFor(r.typeTag, peUnit, unkUnit, anyUnit, scriptUnit, rtfUnit, pdfUnit, oleUnit);
    // Without hasSha1 the sha1 field may hold bytes of an earlier record, so null is passed
    // instead.
    if (hashSet) hashSet->addHash(static_cast<int32_t>(id), r.md5, r.size, r.hasSha1 ? r.sha1 : nullptr);
    // Counted whatever the hash set answered.
    loadedSignatureCount.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace Scanner
