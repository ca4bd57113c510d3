#include "monitors/ExecutableFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"

namespace {

using Clock = std::chrono::steady_clock;

// The mount table and the file system's size can change under a file that did not: the
// partition's facts are taken again after this long while the process still runs.
constexpr auto kPartitionLife = std::chrono::seconds(60);
// Programs a host runs are far fewer; past this the map starts over.
constexpr size_t kEntryLimit = 4096;

using Key = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

Key keyOf(const ProgramImage& image) {
  return Key(image.device, image.inode, image.size, image.modifiedNs, image.changedNs);
}

ProgramImage imageOf(const struct stat& info) {
  ProgramImage image;
  image.known = true;
  image.device = info.st_dev;
  image.inode = info.st_ino;
  image.size = info.st_size;
  image.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  image.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
  return image;
}

struct Entry {
  Clock::time_point taken;
  bool hashed = false;  // digests were tried (they stay empty for a program too large to take)
  int64_t size = 0;
  int64_t accessedTime = 0;
  int64_t modifiedTime = 0;
  StorageType storageType = kStorageUnknown;
  int64_t totalSize = 0;
  FileHashes hashes;
  std::string identity;
};

std::mutex entriesMutex;
std::map<Key, Entry> entries;

void fillFrom(const Entry& entry, FileDetails& file, bool hash) {
  file.size = entry.size;
  file.accessedTime = entry.accessedTime;
  file.modifiedTime = entry.modifiedTime;
  file.partition.storageType = entry.storageType;
  file.partition.totalSize = entry.totalSize;
  if (hash) file.hashes = entry.hashes;
  file.fileIdentity = entry.identity;
}

// The storage type goes by the mount a path lies under; it is asked only when the reported path
// still leads to the image (a stat, never an open), and is unknown otherwise.
StorageType storageTypeOf(const std::string& path, const struct stat& image) {
  struct stat named {};
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &named) != 0 || named.st_dev != image.st_dev ||
      named.st_ino != image.st_ino)
    return kStorageUnknown;
  return getPathStorageType(path);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void fillProgramFacts(const ProcessRecord& record, FileDetails& file, bool hash) {
  file.path = fromUtf8(record.exePath);
  if (record.pid <= 0 || !record.image.known) return;
  const Clock::time_point now = Clock::now();
  bool kept = false;
  Entry keptEntry;
  {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(keyOf(record.image));
    if (found != entries.end() && (found->second.hashed || !hash)) {
      kept = true;
      keptEntry = found->second;
    }
  }
  if (kept && now - keptEntry.taken < kPartitionLife) {
    fillFrom(keptEntry, file, hash);
    return;
  }
  // The clock tick file times are taken from, read before the file is looked at.
  timespec tick{};
  clock_gettime(CLOCK_REALTIME_COARSE, &tick);
  // The magic link opens the file the process maps, not whatever its text names by now. Not
  // waiting: no FIFO or device ever stands behind it, and none would hold the daemon.
  const std::string link = systemPath("/proc/" + std::to_string(record.pid) + "/exe");
  Descriptor fd(open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  const bool same = fd.get() >= 0 && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_dev == record.image.device && info.st_ino == record.image.inode;
  if (!same) {
    // The process ended or runs another program: what was kept of its own file still holds.
    if (kept) fillFrom(keptEntry, file, hash);
    return;
  }
  const ProgramImage opened = imageOf(info);
  Entry entry;
  entry.taken = now;
  entry.size = info.st_size;
  entry.accessedTime = info.st_atime;
  entry.modifiedTime = info.st_mtime;
  entry.storageType = storageTypeOf(record.exePath, info);
  entry.totalSize = static_cast<int64_t>(getTotalSpaceFd(fd.get()));
  getFileIdentityFd(fd.get(), entry.identity);
  if (kept && keyOf(opened) == keyOf(record.image) && keptEntry.hashed) {
    entry.hashed = true;
    entry.hashes = keptEntry.hashes;
  } else if (hash) {
    entry.hashed = true;
    FileHashes& digests = entry.hashes;
    if (info.st_size <= kProgramDigestByteLimit &&
        !FileHashCache::computeDigestsOf(fd.get(), &digests.md5, &digests.sha1, &digests.sha256, nullptr, nullptr,
                                         Clock::now() + kProgramDigestTimeLimit))
      digests = FileHashes();
  }
  fillFrom(entry, file, hash);
  // A file that changed while it was read is not kept: its facts may mix two contents. Nor is
  // one changed within the tick it was first looked at in: a write in that same tick could leave
  // size and times as they were.
  const bool settled =
      info.st_ctim.tv_sec < tick.tv_sec || (info.st_ctim.tv_sec == tick.tv_sec && info.st_ctim.tv_nsec < tick.tv_nsec);
  struct stat after {};
  if (!settled || fstat(fd.get(), &after) != 0 || !(keyOf(imageOf(after)) == keyOf(opened))) return;
  std::lock_guard<std::mutex> lock(entriesMutex);
  if (entries.size() >= kEntryLimit) entries.clear();
  entries[keyOf(opened)] = entry;
  // The record's own view of the file finds the same facts when the process is gone.
  if (!(keyOf(opened) == keyOf(record.image))) entries[keyOf(record.image)] = std::move(entry);
}
