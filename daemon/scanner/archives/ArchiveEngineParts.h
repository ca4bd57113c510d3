#pragma once

// The pieces the archive engine's phases share: opening and reading an archive within the
// budget of one operation (ArchiveToolEngine.cpp) and extracting it (ArchiveEngineExtract.cpp).
// Internal to the engine, which only reads: the 7-Zip engine writes every archive.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveToolEngine.h"
#include "scanner/archives/LibArchiveCalls.h"

namespace archive_engine {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBlock = 65536;
// Deeper member paths are refused rather than walked.
constexpr int kMaxPathDepth = 128;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { libArchive().archive_read_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ArchiveReadDeleter>;

// The time and byte budget of one operation.
struct Budget {
  Clock::time_point deadline;
  uint64_t bytesLeft = 0;
  uint64_t entriesLeft = 0;
  bool timedOut = false;
  bool bytesExceeded = false;

  const std::atomic<bool>* cancel = nullptr;

  explicit Budget(const ArchiveLimits& limits)
      : deadline(Clock::now() + std::chrono::milliseconds(limits.timeLimitMilliseconds)),
        bytesLeft(limits.maxExtractedBytes),
        entriesLeft(limits.maxEntries),
        cancel(limits.cancel) {}

  bool expired() {
    if (!timedOut && (Clock::now() >= deadline || (cancel && cancel->load()))) timedOut = true;
    return timedOut;
  }
  bool take(uint64_t bytes) {
    if (bytes > bytesLeft) {
      bytesExceeded = true;
      return false;
    }
    bytesLeft -= bytes;
    return true;
  }
};

// The reader behind every archive handle: a descriptor read with pread, or a buffer, with the
// deadline checked at every block so that a slow decoder is stopped at its next read.
struct SourceReader {
  const ArchiveSource* source = nullptr;
  Budget* budget = nullptr;
  // Where the archive begins in the source; position and size count from there.
  int64_t start = 0;
  int64_t position = 0;
  int64_t size = 0;
  std::vector<uint8_t> buffer;

  la_ssize_t read(archive* a, const void** out) {
    if (budget->expired()) {
      libArchive().archive_set_error(a, ETIMEDOUT, "time limit reached");
      return -1;
    }
    if (position >= size) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - position, kReadBlock));
    if (source->data) {
      *out = source->data + start + position;
      position += static_cast<int64_t>(want);
      return static_cast<la_ssize_t>(want);
    }
    buffer.resize(kReadBlock);
    for (;;) {
      const ssize_t n = ::pread(source->fd, buffer.data(), want, start + position);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        libArchive().archive_set_error(a, errno, "read error");
        return -1;
      }
      *out = buffer.data();
      position += n;
      return n;
    }
  }
  la_int64_t seek(la_int64_t offset, int whence) {
    int64_t target = 0;
    switch (whence) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = position + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return ARCHIVE_FATAL;
    }
    if (target < 0) return ARCHIVE_FATAL;
    position = std::min<int64_t>(target, size);
    return position;
  }
  la_int64_t skip(la_int64_t request) {
    if (request <= 0) return 0;
    const int64_t step = std::min<int64_t>(request, size - position);
    position += step;
    return step;
  }
};

// What a Rar5 archive's headers say of encryption, which the archive library does not report.
struct Rar5Encryption {
  // An encryption header: every name behind it is encrypted.
  bool namesEncrypted = false;
  // By file header, in archive order (the library's members): whether it is encrypted.
  std::vector<bool> encryptedFiles;

  bool memberEncrypted(uint64_t index) const { return index < encryptedFiles.size() && encryptedFiles[index]; }
};

// An opened archive with its first header read, and how the engine sees it.
struct OpenedArchive {
  SourceReader reader;
  ReadHandle handle;
  std::wstring name;
  bool singleStream = false;
  archive_entry* firstEntry = nullptr;
  int firstHeader = ARCHIVE_EOF;
  // Read only for a Rar5 archive.
  Rar5Encryption rar5;
  // Nothing was listed: the names themselves need a password (the code is then kArchiveStopped).
  bool namesEncrypted = false;

  // The member the library read as the index-th is encrypted (the library says so, or its Rar5
  // header does).
  bool memberEncrypted(archive_entry* entry, uint64_t index) const;
};

// Opens the archive the way listing, extraction and deletion all see it: a file whose
// outermost layer is a compression filter is one stream of that name (so x.tar.gz is "gzip",
// holding x.tar); anything else is named by its format. Returns 0 or an exit code.
int32_t openArchive(const ArchiveSource& source, Budget& budget, OpenedArchive& out);

// The exit code of a read that failed; encryptedMet when a member read before it was encrypted
// (what follows it in a solid archive can't be read either).
int32_t failureCode(archive* a, const Budget& budget, bool encryptedMet = false);

// The size of the source in bytes; -1 when it can't be told.
int64_t sourceSize(const ArchiveSource& source);

// Places after the file's start where a Rar or Rar5 signature begins, in file order (a few).
std::vector<int64_t> rarStarts(const ArchiveSource& source, Budget& budget);

// Where the Rar5 archive read from start begins: start itself, or behind a self-extracting
// program the library opened from the file's start; -1 when it is no Rar5.
int64_t rar5Start(const ArchiveSource& source, int64_t start, Budget& budget);

// The encryption facts of the Rar5 archive that begins at start (none when it is no Rar5).
Rar5Encryption readRar5Encryption(const ArchiveSource& source, int64_t start, Budget& budget);

// A member's path, in UTF-8 where the archive says which characters it holds, else as stored.
std::string memberPath(archive_entry* entry);

// Splits a member path into components that stay beneath the folder; false for "..",
// absolute paths, empty names and paths too deep to walk.
bool safeComponents(const std::string& path, std::vector<std::string>& parts);

}  // namespace archive_engine
