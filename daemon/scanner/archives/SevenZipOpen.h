#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/UniqueFd.h"
#include "scanner/archives/ArchiveToolEngine.h"
#include "scanner/archives/SevenZipLibrary.h"

// Opening an archive through the plug-in library: which of its formats takes a file, and the
// chain of archives opened one inside another, whose last counts (its format name is the one a
// listing reports and extraction accepts or refuses).
namespace SevenZip {

// The time and byte budget of one operation.
struct Bounds {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  uint64_t bytesLeft = 0;
  bool timedOut = false;
  bool bytesExceeded = false;

  explicit Bounds(const ArchiveLimits& limits)
      : deadline(Clock::now() + std::chrono::milliseconds(limits.timeLimitMilliseconds)),
        cancel(limits.cancel),
        bytesLeft(limits.maxExtractedBytes) {}
  bool expired() {
    if (!timedOut && (Clock::now() >= deadline || (cancel && cancel->load()))) timedOut = true;
    return timedOut;
  }
};

struct Level {
  ComPtr<Abi::IInArchive> archive;
  const Format* format = nullptr;
  std::wstring name;  // of the stream it was opened from
};

class OpenCallback;

// The archives opened one inside another from one file.
class OpenedChain {
 public:
  OpenedChain(const Library& library, Bounds& bounds);
  ~OpenedChain();
  OpenedChain(const OpenedChain&) = delete;
  OpenedChain& operator=(const OpenedChain&) = delete;

  // Opens the file open as fd, found at archivePath and opened from the folder open as
  // archiveFolderFd, where the other volumes of a set are looked for (-1: nowhere); the folder
  // is never looked up again by its path, so one swapped after the archive was opened is not
  // read. Abi::kOk, kFalse (not an archive), kAbort (a password was asked for, or the time
  // bound ran out), kOutOfMemory.
  Abi::Result open(int fd, int archiveFolderFd, const std::string& archivePath);
  // The last archive of the chain; only after a successful open.
  const Level& last() const { return levels_.back(); }
  // The engine's exit code for an open that failed with result.
  int32_t failureCode(Abi::Result result) const;
  // After an open that found no archive: why a format that took the file as its own could not
  // open it (cut short, damaged headers; see damageOf); empty when none did.
  const std::string& damage() const { return damage_; }

 private:
  const Library& library_;
  Bounds& bounds_;
  ComPtr<OpenCallback> callback_;
  std::vector<Level> levels_;
  std::string damage_;
};

// Why the archive's error flags say it could not be read whole (cut short, damaged); empty when
// they say nothing of the kind. Data after its end alone is no damage: what the archive holds
// was read, and the file itself is scanned whole besides.
std::string damageOf(const Library& library, Abi::IInArchive* archive);

// A member's path as the archive gives it; empty when it gives none.
std::wstring itemPath(const Library& library, Abi::IInArchive* archive, uint32_t index);

// The name of a member that has none (a single compressed stream): the stream's own name
// without its last extension, as the usual tools name the decompressed file.
std::wstring unnamedItemName(const std::wstring& streamName);

}  // namespace SevenZip
