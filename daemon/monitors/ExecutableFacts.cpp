#include "monitors/ExecutableFacts.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "foundation/FileHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"

namespace {

using Clock = std::chrono::steady_clock;

// The mount table and the file system's size can change under a file that did not: an entry
// serves no longer than this.
constexpr auto kEntryLife = std::chrono::seconds(60);
// Programs a host runs in a minute are far fewer; past this the map starts over.
constexpr size_t kEntryLimit = 4096;

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static Stamp of(const struct stat& info) {
    return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct Entry {
  Stamp stamp;
  Clock::time_point taken;
  bool hashed = false;
  StorageType storageType = kStorageUnknown;
  int64_t totalSize = 0;
  FileHashes hashes;
  std::string identity;
};

std::mutex entriesMutex;
std::unordered_map<std::string, Entry> entries;

}  // namespace

void fillExecutableFacts(const std::string& path, FileDetails& file, bool hash) {
  file.path = fromUtf8(path);
  // The clock tick file times are taken from, read before the file is looked at.
  timespec tick{};
  clock_gettime(CLOCK_REALTIME_COARSE, &tick);
  struct stat info {};
  if (path == "-" || stat(path.c_str(), &info) != 0) {
    // Nothing to keep: each fact is asked for as it would be of any path, and finds nothing.
    file.size = getFileSize(path);
    getFileTimes(path, file.accessedTime, file.modifiedTime);
    file.partition.storageType = getPathStorageType(path);
    file.partition.totalSize = static_cast<int64_t>(getTotalSpace(path));
    getFileIdentity(path, file.fileIdentity);
    return;
  }
  // Size and times are the file's as it is now, whatever is kept.
  file.size = info.st_size;
  file.accessedTime = info.st_atime;
  file.modifiedTime = info.st_mtime;
  const Stamp stamp = Stamp::of(info);
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(path);
    if (found != entries.end() && found->second.stamp == stamp && now - found->second.taken < kEntryLife &&
        (found->second.hashed || !hash)) {
      const Entry& entry = found->second;
      file.partition.storageType = entry.storageType;
      file.partition.totalSize = entry.totalSize;
      if (hash) file.hashes = entry.hashes;
      file.fileIdentity = entry.identity;
      return;
    }
  }
  Entry entry;
  entry.stamp = stamp;
  entry.taken = now;
  entry.hashed = hash;
  entry.storageType = getPathStorageType(path);
  entry.totalSize = static_cast<int64_t>(getTotalSpace(path));
  if (hash)
    FileHashCache::instance().hashesOf(path, &entry.hashes.sha1, &entry.hashes.sha256, &entry.hashes.md5, nullptr,
                                       nullptr);
  getFileIdentity(path, entry.identity);
  file.partition.storageType = entry.storageType;
  file.partition.totalSize = entry.totalSize;
  if (hash) file.hashes = entry.hashes;
  file.fileIdentity = entry.identity;
  // A file that changed while it was looked at is not kept: its facts may mix two contents. Nor
  // is one changed within the tick it was first looked at in: a write in that same tick could
  // leave size and times as they were.
  const bool settled = stamp.changed.tv_sec < tick.tv_sec ||
                       (stamp.changed.tv_sec == tick.tv_sec && stamp.changed.tv_nsec < tick.tv_nsec);
  struct stat after {};
  if (!settled || stat(path.c_str(), &after) != 0 || !(Stamp::of(after) == stamp)) return;
  std::lock_guard<std::mutex> lock(entriesMutex);
  if (entries.size() >= kEntryLimit) entries.clear();
  entries[path] = std::move(entry);
}
