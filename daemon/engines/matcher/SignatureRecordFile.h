#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engines/matcher/SignatureRecord.h"

// The record file (base + "_vd.dat"): a version word, a size word, then one scrambled record
// per compiled signature. Written while signatures are compiled, completed at save time, and
// read back for every hit while matching.
class SignatureRecordFile {
 public:
  // Records are read for nearly every hit of a match, by every scan thread at once: a file up to
  // this size is kept in memory once finished or opened, so that a record costs no system call
  // (nor a wait on its page's lock). A larger one is read in place.
  static constexpr uint64_t kKeptInMemory = 64ull << 20;

  explicit SignatureRecordFile(uint64_t keptInMemoryUpTo = kKeptInMemory) : keptInMemoryUpTo_(keptInMemoryUpTo) {}
  ~SignatureRecordFile();
  SignatureRecordFile(const SignatureRecordFile&) = delete;
  SignatureRecordFile& operator=(const SignatureRecordFile&) = delete;

  // Creates (truncates) the file for reading and writing with its 8-byte header; false when it
  // cannot be opened or written.
  bool create(const std::string& path);
  // Appends one record; its offset (the position of its length word), or -1 when the file is
  // not open for writing or the write fails.
  int32_t append(const SignatureRecord& record);
  // Writes the file's size into its header and flushes; the file stays open for reading.
  bool finish();

  // Opens an existing file for reading: version 4 and a size word equal to the file's size.
  bool open(const std::string& path);
  void close();

  // Reads the record at offset into out. Safe from any number of threads at once (positioned
  // reads; no shared file position). False for an offset or a length that does not fit the
  // file, or a record whose fields disagree.
  bool read(int64_t offset, SignatureRecord& out) const;

  bool isOpen() const { return file_ != nullptr; }
  bool inMemory() const { return !image_.empty(); }
  uint64_t size() const { return size_; }

 private:
  FILE* file_ = nullptr;
  bool writable_ = false;
  uint64_t size_ = 0;  // bytes known to be in the file
  const uint64_t keptInMemoryUpTo_;
  std::vector<uint8_t> image_;  // the whole file when kept in memory, else empty

  void keepInMemory();
  bool fetch(uint8_t* to, size_t length, uint64_t at) const;
};
