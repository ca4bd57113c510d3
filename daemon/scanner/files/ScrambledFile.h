#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The one way the scanner and the signature store read back the structured side files they
// wrote themselves ("_sc.dat" sections, "_mat.dat", the verdict-name cache, the signature
// configuration). Those files outlive the process and may be cut short or damaged, so the
// reader knows how many bytes the file still holds after the starting position and refuses
// any read, and any count of records, that does not fit in them: a length or count read from
// the file can never make it allocate or read beyond the file. Every byte is unscrambled with
// a one-byte XOR key on the way in (key 0 reads plain bytes). Integers are little-endian.
class ScrambledFileReader {
 public:
  // Reads from the current position of file; the remaining byte count is measured once here.
  ScrambledFileReader(FILE* file, uint8_t key);

  uint64_t remaining() const { return remaining_; }
  // True when count records of recordSize bytes each fit in what remains (no sum wraps).
  bool fits(uint64_t count, uint64_t recordSize) const;

  // Each read fails, and reads nothing, when the bytes are not all there.
  bool read(void* out, uint64_t length);
  bool readBytes(std::vector<uint8_t>& out, uint64_t length);
  bool readU8(uint8_t& value);
  bool readU32(uint32_t& value);
  bool readI32(int32_t& value);
  bool readI64(int64_t& value);

 private:
  FILE* file_;
  uint8_t key_;
  uint64_t remaining_ = 0;
};

// The writing twin: scrambles a copy of the bytes and reports whether every write completed.
class ScrambledFileWriter {
 public:
  ScrambledFileWriter(FILE* file, uint8_t key) : file_(file), key_(key) {}

  bool write(const void* data, uint64_t length);
  bool writeU8(uint8_t value) { return write(&value, 1); }
  bool writeU32(uint32_t value);
  bool writeI32(int32_t value) { return writeU32(static_cast<uint32_t>(value)); }
  bool writeI64(int64_t value);

 private:
  FILE* file_;
  uint8_t key_;
};

// Bytes of file from its current position to its end; 0 when the file can't be measured.
// The position is left where it was.
uint64_t bytesLeftInFile(FILE* file);
