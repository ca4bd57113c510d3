#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The one way the engines and the content parsers read bytes they did not produce themselves
// (scanned files, and the data files they wrote earlier, which may have been damaged since).
// Every read names an offset and a length in 64-bit arithmetic and fails instead of running past
// the end, so an offset or a count taken from the input can never move a read outside the buffer.
class BoundedReader {
 public:
  BoundedReader() = default;
  BoundedReader(const void* data, std::uint64_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(data ? size : 0) {}

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

  // True when [offset, offset + length) lies inside the buffer; written so that no sum wraps.
  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // Pointer to length bytes at offset, or null when they are not all inside.
  const std::uint8_t* take(std::uint64_t offset, std::uint64_t length) const {
    return contains(offset, length) ? data_ + offset : nullptr;
  }

  bool readLE16(std::uint64_t offset, std::uint16_t& out) const { return readLE(offset, out); }
  bool readLE32(std::uint64_t offset, std::uint32_t& out) const { return readLE(offset, out); }
  bool readLE64(std::uint64_t offset, std::uint64_t& out) const { return readLE(offset, out); }

  // Same reads with 0 for a field that is not inside; for callers that validated the range.
  std::uint16_t le16(std::uint64_t offset) const {
    std::uint16_t v = 0;
    readLE16(offset, v);
    return v;
  }
  std::uint32_t le32(std::uint64_t offset) const {
    std::uint32_t v = 0;
    readLE32(offset, v);
    return v;
  }
  std::uint64_t le64(std::uint64_t offset) const {
    std::uint64_t v = 0;
    readLE64(offset, v);
    return v;
  }

  bool copy(std::uint64_t offset, void* out, std::uint64_t length) const {
    const std::uint8_t* p = take(offset, length);
    if (!p) return false;
    if (length) std::memcpy(out, p, static_cast<std::size_t>(length));
    return true;
  }

  // Sequential use: a cursor that advances over the fields it reads.
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return position_ <= size_ ? size_ - position_ : 0; }
  bool seek(std::uint64_t offset) {
    if (offset > size_) return false;
    position_ = offset;
    return true;
  }
  bool skip(std::uint64_t length) {
    if (!contains(position_, length)) return false;
    position_ += length;
    return true;
  }
  bool nextLE32(std::uint32_t& out) {
    if (!readLE32(position_, out)) return false;
    position_ += 4;
    return true;
  }
  const std::uint8_t* next(std::uint64_t length) {
    const std::uint8_t* p = take(position_, length);
    if (p) position_ += length;
    return p;
  }

 private:
  template <typename T>
  bool readLE(std::uint64_t offset, T& out) const {
    const std::uint8_t* p = take(offset, sizeof(T));
    if (!p) return false;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    out = v;
    return true;
  }

  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};
