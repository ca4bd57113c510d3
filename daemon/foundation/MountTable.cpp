#include "foundation/MountTable.h"

#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mntent.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char* const kRealTable = "/proc/mounts";
const char* const kOwnNamespace = "/proc/self/ns/mnt";

// The kernel signals no change when a directory above a mount point is renamed, though the
// table then lists the mount under its new path: a kept table is read again after this long
// anyway, which costs one read a second at most.
constexpr int64_t kLongestKeepNs = 1000000000;

int64_t coarseNowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The plain reading has always looked at no more of the table than this.
constexpr size_t kPlainReadLimit = 16u << 20;

// Longer lines are cut and their rest skipped by getmntent_r, as they always were.
constexpr size_t kLineBuffer = 16384;

// False when a read fails part way; the bytes read so far are kept.
bool readAll(int fd, std::string& bytes) {
  char piece[65536];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    bytes.append(piece, static_cast<size_t>(got));
  }
}

// The text goes through getmntent_r itself (on a memory stream), so the skipped lines, the
// octal escapes and the cut of over-long lines stay exactly those of a direct read.
bool decodeEntries(const std::string& bytes, std::vector<MountEntry>& entries) {
  if (bytes.empty()) return true;
  std::FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (stream == nullptr) return false;
  std::vector<char> buffer(kLineBuffer);
  struct mntent entry {};
  while (getmntent_r(stream, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr)
    entries.push_back(MountEntry{entry.mnt_dir, entry.mnt_fsname, entry.mnt_type});
  std::fclose(stream);
  return true;
}

void plainMountPoints(const std::string& bytes, std::vector<std::wstring>& mountPoints) {
  std::istringstream lines(bytes.substr(0, kPlainReadLimit));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint;
    if (!(fields >> device >> mountPoint)) continue;
    // A mount point that is not valid UTF-8 decodes to nothing and must not then match
    // every path as an empty prefix.
    std::wstring wide = fromUtf8(mountPoint);
    if (!wide.empty()) mountPoints.push_back(std::move(wide));
  }
}

std::shared_ptr<const MountTable> parseTable(const std::string& bytes) {
  auto table = std::make_shared<MountTable>();
  if (!decodeEntries(bytes, table->entries)) return nullptr;
  plainMountPoints(bytes, table->plainMountPoints);
  return table;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class MountTableCache {
 public:
  std::shared_ptr<const MountTable> current() {
    const std::string path = systemPath(kRealTable);
    std::lock_guard<std::mutex> lock(mutex_);
    return path == kRealTable ? currentReal() : currentRedirected(path);
  }

 private:
  std::shared_ptr<const MountTable> currentReal() {
    const int64_t now = coarseNowNs();
    // A child made by fork shares the descriptor, and with it the change signal: whichever
    // process polls first would take the signal from the other. Each process opens its own.
    const pid_t self = getpid();
    if (watch_.valid() && list_ && owner_ == self && now - readAt_ < kLongestKeepNs) {
      struct stat space {};
      if (stat(kOwnNamespace, &space) == 0 && sameFile(space, spaceStatus_) && !tableChanged()) return list_;
    }

    forget();
    // The namespace is taken before the table is opened: a switch in between is then seen
    // on the next call, since the table would belong to a newer namespace than recorded.
    // Holding it open also keeps the kernel's object for it, which makes the check above
    // about three times cheaper than when each check has to make that object anew.
    UniqueFd space(open(kOwnNamespace, O_RDONLY | O_CLOEXEC));
    struct stat spaceStatus {};
    const bool spaceKnown = space.valid() && fstat(space.get(), &spaceStatus) == 0;
    UniqueFd fd(open(kRealTable, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    // The change signal of a fresh descriptor starts clear, and the read comes after the
    // open: any change from here on is reported by the next poll.
    std::string bytes;
    const bool complete = readAll(fd.get(), bytes);
    std::shared_ptr<const MountTable> list = parseTable(bytes);
    if (complete && spaceKnown && list) {
      watch_ = std::move(fd);
      space_ = std::move(space);
      spaceStatus_ = spaceStatus;
      readAt_ = now;
      owner_ = self;
      list_ = list;
    }
    return list;
  }

  // The kernel raises POLLPRI | POLLERR on the descriptor when the namespace's mounts changed
  // since the last poll of it, and each poll clears that. An error counts as a change.
  bool tableChanged() {
    struct pollfd request {};
    request.fd = watch_.get();
    request.events = POLLPRI | POLLERR;
    return poll(&request, 1, 0) != 0;
  }

  std::shared_ptr<const MountTable> currentRedirected(const std::string& path) {
    watch_.reset();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    std::string bytes;
    const bool complete = readAll(fd.get(), bytes);
    if (complete && list_ && path == source_ && bytes == bytes_) return list_;
    std::shared_ptr<const MountTable> list = parseTable(bytes);
    forget();
    if (complete && list) {
      source_ = path;
      bytes_ = std::move(bytes);
      list_ = list;
    }
    return list;
  }

  void forget() {
    watch_.reset();
    space_.reset();
    spaceStatus_ = {};
    source_.clear();
    bytes_.clear();
    list_.reset();
  }

  std::mutex mutex_;
  UniqueFd watch_;  // the open real table, whose change signal is polled
  UniqueFd space_;  // the mount namespace it was opened in
  struct stat spaceStatus_ {};
  int64_t readAt_ = 0;
  pid_t owner_ = 0;
  std::string source_;  // a redirected table's path and the bytes last parsed from it
  std::string bytes_;
  std::shared_ptr<const MountTable> list_;
};

}  // namespace

std::shared_ptr<const MountTable> currentMountTable() {
  // Never destroyed: scan and reporter threads may still ask while the process exits.
  static MountTableCache* const cache = new MountTableCache;
  return cache->current();
}
