/*
 * Wraps libbzip2's write calls around a FILE that the caller opened and still has to close. Errors
 * collect in ok_, so a caller may write several times and check only close().
 */
#include "signatures/BzipWriter.h"

#include <algorithm>
#include <cstdint>

BzipWriter::BzipWriter(FILE* file, int blockSize, int workFactor) {
  int error = BZ_OK;
  handle_ = BZ2_bzWriteOpen(&error, file, blockSize, 0, workFactor);
  ok_ = error == BZ_OK;
}

BzipWriter::~BzipWriter() {
  if (handle_) close();
}

bool BzipWriter::write(const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (ok_ && count > 0) {
    // BZ2_bzWrite takes an int length, so large buffers go out in pieces of at most 1 MiB.
    const int n = static_cast<int>(std::min<size_t>(count, size_t{1} << 20));
    int error = BZ_OK;
    BZ2_bzWrite(&error, handle_, const_cast<uint8_t*>(bytes), n);
    if (error != BZ_OK) ok_ = false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return ok_;
}

bool BzipWriter::close() {
  if (!handle_) return false;
  int error = BZ_OK;
  // A nonzero third argument abandons the stream.
  BZ2_bzWriteClose(&error, handle_, ok_ ? 0 : 1, nullptr, nullptr);
  handle_ = nullptr;
  return ok_ && error == BZ_OK;
}
