#include "foundation/VerifiedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "foundation/Log.h"

namespace {

// Cleared once the kernel answers that it has no openat2; the per-component walk is used then.
std::atomic<bool> openat2Usable{true};

PathCheck checkOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return PathCheck::Missing;
    case ELOOP:
      return PathCheck::LinkOnTheWay;
    default:
      return PathCheck::Failed;
  }
}

// One component relative to its folder: a link, or anything that is not a folder, ends it.
int openComponent(int folder, const std::string& component, int flags, PathCheck* check) {
  const int fd = ::openat(folder, component.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  struct stat status {};
  if (error != ENOENT && ::fstatat(folder, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode))
    *check = PathCheck::LinkOnTheWay;
  else
    *check = checkOfErrno(error);
  return -1;
}

int openFolderByComponents(const std::string& path, int flags, PathCheck* check) {
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    *check = PathCheck::Failed;
    return -1;
  }
  size_t at = 0;
  // The last component is opened with the caller's flags, the ones before it only to be
  // searched.
  std::string pending;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    if (!pending.empty()) {
      const int next = openComponent(current.get(), pending, O_PATH, check);
      if (next < 0) return -1;
      current.reset(next);
    }
    pending = component;
  }
  if (pending.empty()) {
    // The root itself.
    const int fd = ::open("/", flags | O_DIRECTORY | O_CLOEXEC);
    *check = fd >= 0 ? PathCheck::Reached : checkOfErrno(errno);
    return fd;
  }
  const int fd = openComponent(current.get(), pending, flags, check);
  if (fd >= 0) *check = PathCheck::Reached;
  return fd;
}

// openat2 where it resolves the whole path in one call; -2 when it cannot be used here.
int openWithoutLinks(const std::string& path, int flags, PathCheck* check) {
  if (!openat2Usable.load(std::memory_order_relaxed) || path.size() >= PATH_MAX) return -2;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    *check = PathCheck::Reached;
    return static_cast<int>(fd);
  }
  // A link as the last component is opened as itself (O_NOFOLLOW) and then is no folder:
  // the component walk tells that apart from a plain file.
  if (errno == ENOTDIR) return -2;
  if (errno == ENOSYS || errno == E2BIG || errno == EPERM) {
    // No openat2 (or a filter refusing it): the per-component walk is as strict.
    if (errno == ENOSYS) openat2Usable.store(false, std::memory_order_relaxed);
    return -2;
  }
  *check = checkOfErrno(errno);
  return -1;
}

}  // namespace

int openFolderNoLinks(const std::string& path, int flags, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  if (path.empty() || path.front() != '/') {
    *check = PathCheck::Failed;
    return -1;
  }
  const int fd = openWithoutLinks(path, flags | O_DIRECTORY, check);
  if (fd != -2) return fd;
  return openFolderByComponents(path, flags, check);
}

int openFileNoLinks(const std::string& path, const FileIdentity& expected, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  if (path.empty() || path.front() != '/') {
    *check = PathCheck::Failed;
    return -1;
  }
  UniqueFd file;
  const int fast = openWithoutLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, check);
  if (fast == -1) return -1;
  if (fast >= 0) {
    file.reset(fast);
  } else {
    const VerifiedPath target = VerifiedPath::resolve(path);
    *check = target.openForReading(expected, file);
    if (*check != PathCheck::Reached) return -1;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *check = PathCheck::Failed;
    return -1;
  }
  if (expected.known && !expected.sameAs(status)) {
    *check = PathCheck::NotTheScannedFile;
    return -1;
  }
  *check = PathCheck::Reached;
  return file.release();
}

VerifiedPath VerifiedPath::resolve(const std::string& path) {
  VerifiedPath target;
  target.path_ = path;
  const size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos) return target;
  target.name_ = path.substr(slash + 1);
  if (target.name_.empty() || target.name_ == "." || target.name_ == "..") return target;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  target.directory_.reset(openFolderNoLinks(folder, O_PATH, &target.folder_));
  return target;
}

PathCheck VerifiedPath::check(const FileIdentity& expected, struct stat* status) const {
  if (!directory_.valid()) return folder_ == PathCheck::Reached ? PathCheck::Failed : folder_;
  struct stat current {};
  if (::fstatat(directory_.get(), name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) return checkOfErrno(errno);
  if (S_ISLNK(current.st_mode)) return PathCheck::LinkOnTheWay;
  if (expected.known && !expected.sameAs(current)) return PathCheck::NotTheScannedFile;
  if (status) *status = current;
  return PathCheck::Reached;
}

PathCheck VerifiedPath::unlink(const FileIdentity& expected) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  if (::unlinkat(directory_.get(), name_.c_str(), 0) != 0)
    return errno == ENOENT ? PathCheck::Missing : PathCheck::Failed;
  return PathCheck::Reached;
}

PathCheck VerifiedPath::openForReading(const FileIdentity& expected, UniqueFd& file, struct stat* status) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  UniqueFd opened(::openat(directory_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) return checkOfErrno(errno);
  struct stat current {};
  if (::fstat(opened.get(), &current) != 0) return PathCheck::Failed;
  if (expected.known && !expected.sameAs(current)) return PathCheck::NotTheScannedFile;
  if (status) *status = current;
  file = std::move(opened);
  return PathCheck::Reached;
}

PathCheck VerifiedPath::renameTo(const FileIdentity& expected, int targetDirectory,
                                 const std::string& targetName) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  if (::renameat(directory_.get(), name_.c_str(), targetDirectory, targetName.c_str()) != 0)
    return errno == ENOENT ? PathCheck::Missing : PathCheck::Failed;
  return PathCheck::Reached;
}

std::string VerifiedPath::descriptorPath() const {
  if (!directory_.valid()) return std::string();
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(directory_.get()) + "/" + name_;
}

const char* describePathCheck(PathCheck check) {
  switch (check) {
    case PathCheck::Reached:
      return "reached";
    case PathCheck::Missing:
      return "it does not exist";
    case PathCheck::LinkOnTheWay:
      return "a symbolic link is on its way";
    case PathCheck::NotTheScannedFile:
      return "it is no longer the file that was scanned";
    case PathCheck::Failed:
      break;
  }
  return "it cannot be reached";
}

void logRefusedAction(const std::string& path, PathCheck check) {
  if (check == PathCheck::Reached || check == PathCheck::Missing) return;
  logLine("ERROR", "Not acting on %s: %s\n", path.c_str(), describePathCheck(check));
}
