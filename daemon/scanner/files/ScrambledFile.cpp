/*
 * Reads and writes integers and byte runs through a one-byte XOR, with a byte budget on the
 * reading side. The reader measures the file once when it is built, and each typed read goes
 * through read, which alone takes bytes off that budget. The FILE position and the budget
 * therefore move together, and other code must not move the file while a reader is in use.
 */
#include "scanner/files/ScrambledFile.h"

#include <sys/types.h>

namespace {

constexpr uint64_t kWriteChunk = 4096;

}  // namespace

uint64_t bytesLeftInFile(FILE* file) {
  if (!file) return 0;
  const off_t position = ftello(file);
  if (position < 0) return 0;
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  if (fseeko(file, position, SEEK_SET) != 0 || end < position) return 0;
  return static_cast<uint64_t>(end - position);
}

ScrambledFileReader::ScrambledFileReader(FILE* file, uint8_t key)
    : file_(file), key_(key), remaining_(bytesLeftInFile(file)) {}

bool ScrambledFileReader::fits(uint64_t count, uint64_t recordSize) const {
  if (recordSize == 0) return true;
  // Dividing avoids the product, which could wrap: with 10 bytes left and records of 4, 10 / 4 is
  // 2, so a count of 2 fits and 3 does not.
  return count <= remaining_ / recordSize;
}

bool ScrambledFileReader::read(void* out, uint64_t length) {
  if (length > remaining_) return false;
  if (length == 0) return true;
  if (std::fread(out, 1, length, file_) != length) {
    // After a short read the file position no longer agrees with the budget, so a budget of zero
    // makes every later read of one byte or more fail.
    remaining_ = 0;
    return false;
  }
  remaining_ -= length;
  auto* bytes = static_cast<uint8_t*>(out);
  if (key_ != 0) {
    for (uint64_t i = 0; i < length; ++i) bytes[i] ^= key_;
  }
  return true;
}

bool ScrambledFileReader::readBytes(std::vector<uint8_t>& out, uint64_t length) {
  // Tested before the vector is made, so a damaged length never becomes an allocation. The swap
  // comes last, which leaves out unchanged on failure.
  if (length > remaining_) return false;
  std::vector<uint8_t> bytes(length);
  if (!read(bytes.data(), length)) return false;
  out.swap(bytes);
  return true;
}

bool ScrambledFileReader::readU8(uint8_t& value) { return read(&value, 1); }

bool ScrambledFileReader::readU32(uint32_t& value) {
  uint8_t b[4];
  if (!read(b, 4)) return false;
  value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
  return true;
}

bool ScrambledFileReader::readI32(int32_t& value) {
  uint32_t v = 0;
  if (!readU32(v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool ScrambledFileReader::readI64(int64_t& value) {
  uint8_t b[8];
  if (!read(b, 8)) return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  value = static_cast<int64_t>(v);
  return true;
}

bool ScrambledFileWriter::write(const void* data, uint64_t length) {
  if (!file_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t chunk[kWriteChunk];
  while (length > 0) {
    const uint64_t n = length < kWriteChunk ? length : kWriteChunk;
    // The XOR goes into the chunk because the caller's bytes are const and must stay readable.
    for (uint64_t i = 0; i < n; ++i) chunk[i] = bytes[i] ^ key_;
    if (std::fwrite(chunk, 1, n, file_) != n) return false;
    bytes += n;
    length -= n;
  }
  return true;
}

bool ScrambledFileWriter::writeU32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return write(b, 4);
}

bool ScrambledFileWriter::writeI64(int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return write(b, 8);
}
