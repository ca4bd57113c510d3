#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdio>

// One bzip2 stream written at a file's current position. A failure sticks: later writes do
// nothing and close() reports it (a failed stream is abandoned, not finished).
class BzipWriter {
 public:
  BzipWriter(FILE* file, int blockSize, int workFactor);
  ~BzipWriter();
  BzipWriter(const BzipWriter&) = delete;
  BzipWriter& operator=(const BzipWriter&) = delete;

  bool write(const void* data, size_t count);
  // Ends the stream; true when it was opened and every write and the end went out.
  bool close();

 private:
  BZFILE* handle_ = nullptr;
  bool ok_ = false;
};
