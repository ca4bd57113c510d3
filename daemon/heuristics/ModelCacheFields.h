#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueFile.h"
#include "heuristics/ModelCache.h"

// The field readers and writers of the sub-model cache files, shared by every cache layout.

class CacheWriter {
 public:
  explicit CacheWriter(std::FILE* file) : file_(file) {}
  void i32(std::int32_t value) { writeScrambled(&value, sizeof value, 1, file_); }
  template <typename T>
  void array(const std::vector<T>& values) {
    if (!values.empty()) writeScrambled(values.data(), sizeof(T), values.size(), file_);
  }

 private:
  std::FILE* file_;
};

// Reads the fields in file order, numbering them for the "invalid size" message, and checks
// every count against what the file still holds before it allocates.
class CacheReader {
 public:
  CacheReader(std::FILE* file, std::uint64_t fileSize, int firstField, int type)
      : file_(file), remaining_(fileSize), field_(firstField), type_(type) {}

  bool i32(std::int32_t& out) {
    if (!take(sizeof out)) return fail();
    if (readScrambled(&out, sizeof out, 1, file_) != 1) return fail();
    ++field_;
    return true;
  }
  template <typename T>
  bool array(std::vector<T>& out, std::int64_t count) {
    if (count < 0 || !take(static_cast<std::uint64_t>(count) * sizeof(T))) return fail();
    out.resize(static_cast<std::size_t>(count));
    if (count > 0 && readScrambled(out.data(), sizeof(T), out.size(), file_) != out.size()) return fail();
    ++field_;
    return true;
  }
  // Continues the numbering at field (the fields of every script type record share numbers).
  void at(int field) { field_ = field; }
  // A field whose count cannot be formed (a negative or overflowing sum) fails like a short one.
  bool fail() {
    if (!failed_) debugTrace("[HEUR] [WARN] invalid size [%d] type %d\n", field_, type_);
    failed_ = true;
    return false;
  }

 private:
  bool take(std::uint64_t bytes) {
    if (bytes > remaining_) return false;
    remaining_ -= bytes;
    return true;
  }
  std::FILE* file_;
  std::uint64_t remaining_;
  int field_;
  int type_;
  bool failed_ = false;
};

// Opens the cache (path + "ai.dat") and reads its head. Returns the file (null on failure, message
// printed with openBracket or versionBracket) and the bytes left after the version in size.
UniqueFile openCache(const std::string& path, int openBracket, int versionBracket, int type, std::uint64_t& size,
                     bool& ok);

// Opens a sub-model's cache for writing and writes its head (version, loaded flag). Null when
// the file can't be opened (traced with the caller's bracket number) or when the model isn't
// loaded, whose cache is that head alone.
UniqueFile startCache(const std::string& path, bool loaded, int bracket, int type);
