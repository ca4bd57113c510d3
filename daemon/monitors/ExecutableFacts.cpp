#include "monitors/ExecutableFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "foundation/Log.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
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
// still leads to the image, found without entering a mount a user serves, and is unknown
// otherwise.
StorageType storageTypeOf(const std::string& path, const struct stat& image) {
  if (!pathLeadsTo(path, image.st_dev, image.st_ino)) return kStorageUnknown;
  return storageTypeOfMountedPath(path);
}

}  // namespace

void fillProgramFacts(const ProcessRecord& record, FileDetails& file, bool hash) {
  // The magic link reached, not opened: the jump lands on the very file the process maps and
  // asks no file system anything, so who serves that file is known before anything is asked.
  UniqueFd image;
  if (record.pid > 0 && record.image.known)
    image.reset(open(systemPath("/proc/" + std::to_string(record.pid) + "/exe").c_str(), O_PATH | O_CLOEXEC));
  fillProgramFactsOfImage(image.get(), record, file, hash);
}

void fillProgramFactsOfImage(int image, const ProcessRecord& record, FileDetails& file, bool hash) {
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
  // A program on a FUSE file system a user serves (run from their own mount, or from a mount of
  // another namespace, looked up in the process's own table) is never opened: the open, and
  // every status and read after it, would wait on their server, and with it this thread.
  if (image >= 0) {
    const MountServer server = serverOfDescriptor(image, record.pid);
    if (server.userServed) {
      logUserLine(record.uid, "user-served program", "INFO ", "Program of process %d not read: %s is on %s\n",
                  record.pid, cutLogText(record.exePath).c_str(), server.describe().c_str());
      return;
    }
  }
  // The clock tick file times are taken from, read before the file is looked at.
  timespec tick{};
  clock_gettime(CLOCK_REALTIME_COARSE, &tick);
  // Not waiting: no FIFO or device ever stands behind the image, and none would hold the daemon.
  const UniqueFd fd(image >= 0 ? reopenDescriptor(image, O_RDONLY | O_NONBLOCK | O_NOCTTY) : -1);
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
    entry.hashes = boundedDigestsOf(fd.get(), info.st_size);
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

FileHashes boundedDigestsOf(int fd, int64_t size) {
  FileHashes digests;
  if (size > kProgramDigestByteLimit ||
      !FileHashCache::computeDigestsOf(fd, &digests.md5, &digests.sha1, &digests.sha256, nullptr, nullptr,
                                       Clock::now() + kProgramDigestTimeLimit))
    return FileHashes();
  return digests;
}
