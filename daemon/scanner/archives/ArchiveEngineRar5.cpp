// What a Rar5 archive's own headers say of encryption. The archive library reads neither the
// archive's encryption header (it fails on the first name behind it as on any damage) nor a
// member's encryption record (it decodes the encrypted bytes as if they were plain and fails on
// them): the scan would call an encrypted archive damaged, and could hand out garbage as a
// member. The headers are walked here, each checked by its CRC, and nothing behind an
// encryption is ever decoded.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/BoundedReader.h"
#include "scanner/archives/ArchiveEngineParts.h"

namespace archive_engine {

namespace {

constexpr uint8_t kRar5Signature[] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x01, 0x00};

// A header's size field has at most three bytes of seven bits: larger headers are no Rar5.
constexpr uint64_t kMaxHeaderSize = uint64_t{1} << 21;
// The CRC and the longest size field.
constexpr size_t kHeadBytes = 4 + 3;
// Members looked at; the archive library reads no more (see ArchiveLimits::maxEntries).
constexpr size_t kMaxFileHeaders = size_t{1} << 20;

constexpr uint64_t kHeaderFile = 2;
constexpr uint64_t kHeaderEncryption = 4;
constexpr uint64_t kHeaderEnd = 5;
constexpr uint64_t kFlagExtraArea = 0x1;
constexpr uint64_t kFlagDataArea = 0x2;
constexpr uint64_t kRecordEncryption = 0x1;

// Up to length bytes of the source at offset (fewer at its end); false when nothing was read.
bool readAt(const ArchiveSource& source, uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
  out.clear();
  const int64_t size = sourceSize(source);
  if (size < 0 || offset >= static_cast<uint64_t>(size)) return false;
  length = std::min<uint64_t>(length, static_cast<uint64_t>(size) - offset);
  if (source.data) {
    out.assign(source.data + offset, source.data + offset + length);
    return !out.empty();
  }
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(source.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return got > 0;
}

// A number of seven bits a byte, the lowest first, with the high bit set on all but the last.
bool readNumber(BoundedReader& in, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    const uint8_t* byte = in.next(1);
    if (!byte) return false;
    value |= static_cast<uint64_t>(*byte & 0x7f) << shift;
    if ((*byte & 0x80) == 0) return true;
  }
  return false;
}

bool isRar5At(const ArchiveSource& source, int64_t offset) {
  std::vector<uint8_t> head;
  return offset >= 0 && readAt(source, static_cast<uint64_t>(offset), sizeof kRar5Signature, head) &&
         head.size() == sizeof kRar5Signature && std::memcmp(head.data(), kRar5Signature, head.size()) == 0;
}

// True when the extra area (the header's last bytes) holds an encryption record.
bool hasEncryptionRecord(BoundedReader extra) {
  while (extra.remaining() > 0) {
    uint64_t size = 0;
    uint64_t type = 0;
    if (!readNumber(extra, size) || size == 0) return false;
    const uint64_t start = extra.position();
    if (size > extra.size() - start || !readNumber(extra, type)) return false;
    if (type == kRecordEncryption) return true;
    extra.seek(start + size);
  }
  return false;
}

}  // namespace

Rar5Encryption readRar5Encryption(const ArchiveSource& source, int64_t start, Budget& budget) {
  Rar5Encryption facts;
  if (!isRar5At(source, start)) return facts;
  const int64_t sourceBytes = sourceSize(source);
  uint64_t at = static_cast<uint64_t>(start) + sizeof kRar5Signature;
  std::vector<uint8_t> bytes;
  while (facts.encryptedFiles.size() < kMaxFileHeaders && !budget.expired()) {
    if (!readAt(source, at, kHeadBytes, bytes)) break;
    BoundedReader head(bytes.data(), bytes.size());
    uint32_t crc = 0;
    uint64_t headerSize = 0;
    if (!head.nextLE32(crc) || !readNumber(head, headerSize) || headerSize == 0 || headerSize > kMaxHeaderSize) break;
    // The CRC covers the size field and the header it gives.
    const uint64_t covered = head.position() - 4 + headerSize;
    if (!readAt(source, at + 4, covered, bytes) || bytes.size() != covered ||
        ::crc32(0, bytes.data(), static_cast<uInt>(covered)) != crc)
      break;
    BoundedReader header(bytes.data(), bytes.size());
    header.seek(covered - headerSize);
    uint64_t type = 0;
    uint64_t flags = 0;
    uint64_t extraSize = 0;
    uint64_t dataSize = 0;
    if (!readNumber(header, type) || !readNumber(header, flags)) break;
    if ((flags & kFlagExtraArea) != 0 && !readNumber(header, extraSize)) break;
    if ((flags & kFlagDataArea) != 0 && !readNumber(header, dataSize)) break;
    // Every header after this one is encrypted, names included.
    if (type == kHeaderEncryption) {
      facts.namesEncrypted = true;
      break;
    }
    if (type == kHeaderEnd) break;
    if (type == kHeaderFile) {
      const bool extraFits = extraSize > 0 && extraSize <= header.remaining();
      facts.encryptedFiles.push_back(extraFits &&
                                     hasEncryptionRecord(BoundedReader(bytes.data() + covered - extraSize, extraSize)));
    }
    // The next header follows this one's data.
    const uint64_t next = at + 4 + covered;
    if (sourceBytes < 0 || dataSize > static_cast<uint64_t>(sourceBytes) - next) break;
    at = next + dataSize;
  }
  return facts;
}

int64_t rar5Start(const ArchiveSource& source, int64_t start, Budget& budget) {
  if (isRar5At(source, start)) return start;
  // A self-extracting program the library opened from the file's start: its archive lies behind.
  if (start != 0) return -1;
  for (const int64_t found : rarStarts(source, budget))
    if (isRar5At(source, found)) return found;
  return -1;
}

}  // namespace archive_engine
