/*
 * Writes and reads a file of variable-length records, each a masked length word followed by a
 * scrambled block. Building runs create(), then append() for each record, then finish(); matching
 * runs open(), or goes on after finish(), and calls read() with an offset that append() returned.
 * size_ ties the two sides together: it is the position of the next append and the bound that
 * read() checks against. fetch() hides whether the bytes come from the memory image or from the
 * disk.
 */
#include "engines/matcher/SignatureRecordFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/BoundedReader.h"
#include "engines/matcher/MatcherFileKeys.h"

namespace {

constexpr uint64_t kHeaderSize = 8;
// A 3-byte location gives a block of 19 bytes and, with its length word, 23 bytes in the file, so
// a first record at offset 8 puts the second at 31.
constexpr uint32_t kRecordFixed = 16;  // location length, id, rolling id, filler

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The record key runs from key byte (offset mod 8), so a block unscrambles only at its offset.
void scramble(uint8_t* block, size_t n, uint64_t offset) {
  // XOR undoes itself, so the same call with the same offset both scrambles and restores. At
  // offset 31 the first byte uses key byte 7.
  for (size_t i = 0; i < n; ++i) block[i] ^= MatcherFileKeys::kRecordKey[(offset + i) % 8];
}

}  // namespace

SignatureRecordFile::~SignatureRecordFile() { close(); }

void SignatureRecordFile::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  writable_ = false;
  size_ = 0;
  // clear() alone would keep the image's capacity, so shrink_to_fit() asks for the memory back as
  // well.
  image_.clear();
  image_.shrink_to_fit();
}

void SignatureRecordFile::keepInMemory() {
  if (!file_ || size_ > keptInMemoryUpTo_) return;
  image_.resize(size_);
  // A short read only drops the image; fetch() then reads from the file, so this is no failure of
  // the open.
  if (pread(fileno(file_), image_.data(), image_.size(), 0) != static_cast<ssize_t>(image_.size())) image_.clear();
}

// The callers have checked that [at, at + length) lies within the file's size.
bool SignatureRecordFile::fetch(uint8_t* to, size_t length, uint64_t at) const {
  if (!image_.empty()) {
    std::memcpy(to, image_.data() + at, length);
    return true;
  }
  // pread bypasses the stdio buffer, so appended records can be relied on here only once finish()
  // has flushed them.
  return pread(fileno(file_), to, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
}

bool SignatureRecordFile::create(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "w+b");
  if (!file_) return false;
  uint8_t header[kHeaderSize];
  putLE32(header, MatcherFileKeys::kVersion);
  // The size word stays 0 until finish() fills it in, so open() refuses a file whose writing was
  // never completed.
  putLE32(header + 4, 0);
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
    close();
    return false;
  }
  writable_ = true;
  size_ = kHeaderSize;
  return true;
}

int32_t SignatureRecordFile::append(const SignatureRecord& record) {
  if (!file_ || !writable_) return -1;
  const uint64_t locationLength = record.location.size();
  // Bounding the location first keeps blockLength within 32 bits and the second sum from wrapping.
  if (locationLength > 0x7FFFFFFFu - kRecordFixed - 4 || size_ + 4 + locationLength + kRecordFixed > 0x7FFFFFFFu)
    return -1;  // record offsets are signed 32-bit
  const uint64_t offset = size_;
  const uint32_t blockLength = static_cast<uint32_t>(locationLength + kRecordFixed);
  std::vector<uint8_t> bytes(4 + blockLength, 0);
  // The length word has its own key and stays outside the scrambled block, because read() needs it
  // before it knows how much to unscramble.
  putLE32(bytes.data(), blockLength ^ MatcherFileKeys::kRecordLengthKey);
  uint8_t* block = bytes.data() + 4;
  putLE32(block, static_cast<uint32_t>(locationLength));
  if (locationLength) std::memcpy(block + 4, record.location.data(), locationLength);
  putLE32(block + 4 + locationLength, static_cast<uint32_t>(record.signatureId));
  putLE32(block + 8 + locationLength, static_cast<uint32_t>(record.rollingId));
  // The key position comes from the length word's offset, not the block's own; read() must pass
  // the same one.
  scramble(block, blockLength, offset);
  // size_ grows only after a full write, so an append after a failed one starts again at the same
  // offset.
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    return -1;
  size_ += bytes.size();
  return static_cast<int32_t>(offset);
}

bool SignatureRecordFile::finish() {
  if (!file_ || !writable_) return false;
  uint8_t word[4];
  putLE32(word, static_cast<uint32_t>(size_));
  // The flush has to come before keepInMemory(), which reads through the descriptor and not
  // through the stream.
  const bool ok = std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(word, 1, 4, file_) == 4 && std::fflush(file_) == 0;
  writable_ = false;
  if (ok) keepInMemory();
  return ok;
}

bool SignatureRecordFile::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return false;
  struct stat st;
  uint8_t header[kHeaderSize];
  if (fstat(fileno(file_), &st) != 0 || std::fread(header, 1, sizeof header, file_) != sizeof header) {
    close();
    return false;
  }
  BoundedReader r(header, sizeof header);
  if (r.le32(0) != MatcherFileKeys::kVersion || uint64_t(r.le32(4)) != uint64_t(st.st_size)) {
    close();
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  keepInMemory();
  return true;
}

bool SignatureRecordFile::read(int64_t offset, SignatureRecord& out) const {
  if (!file_ || offset < static_cast<int64_t>(kHeaderSize)) return false;
  const uint64_t at = static_cast<uint64_t>(offset);
  // Testing at against size_ first keeps the subtraction from wrapping; at least 20 bytes must
  // remain, the length word and an empty location's block.
  if (at > size_ || size_ - at < 4 + kRecordFixed) return false;
  uint8_t word[4];
  if (!fetch(word, 4, at)) return false;
  const uint32_t blockLength = BoundedReader(word, 4).le32(0) ^ MatcherFileKeys::kRecordLengthKey;
  // Checked before the allocation, so a damaged length can't ask for more than the file holds.
  if (blockLength < kRecordFixed || blockLength > size_ - at - 4) return false;
  std::vector<uint8_t> block(blockLength);
  if (!fetch(block.data(), blockLength, at + 4)) return false;
  scramble(block.data(), blockLength, at);
  BoundedReader r(block.data(), block.size());
  const uint32_t locationLength = r.le32(0);
  // Once the two lengths agree, the id fields below lie within the block. out is written only
  // after this last check.
  if (uint64_t(locationLength) + kRecordFixed != blockLength) return false;
  const char* text = reinterpret_cast<const char*>(block.data() + 4);
  out.location.assign(text, strnlen(text, locationLength));
  out.signatureId = static_cast<int32_t>(r.le32(4 + locationLength));
  out.rollingId = static_cast<int32_t>(r.le32(8 + locationLength));
  return true;
}
