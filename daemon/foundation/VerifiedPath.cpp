/*
 * Opens, checks and acts on absolute paths while telling symbolic links, files swapped since a
 * scan and mounts a user serves apart from plain failures. A path is walked once to a descriptor,
 * and type and identity are then read from that descriptor rather than from the path again.
 * VerifiedPath keeps the folder's descriptor from resolve(), and its later actions look only the
 * last name up in it, each after check(). Questions that need no file opened for reading try the
 * kernel's caches first, and one process-wide flag remembers when that is refused.
 */
#include "foundation/VerifiedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/UserLines.h"
#include "foundation/UserServedMounts.h"

namespace {

// EXDEV means a user-served mount only when it comes from the mount-avoiding walks and looks.
// ENOTDIR, EACCES and the rest fall to Failed. Pass errno before another call can change it.
PathCheck checkOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return PathCheck::Missing;
    case ELOOP:
      return PathCheck::LinkOnTheWay;
    case EXDEV:
      return PathCheck::UserServed;
    default:
      return PathCheck::Failed;
  }
}

// Cleared once the kernel refuses a lookup in its caches alone (no openat2, or one before
// RESOLVE_CACHED, or a filter refusing it): the walks that may ask are used alone from then on.
std::atomic<bool> cachedLookupUsable{true};

// The path opened (O_PATH) through the kernel's caches alone: -1 with errno EAGAIN where they do
// not hold the whole way (a FUSE server's answer would be needed, above all), or as the lookup
// failed. Whatever mount the cached way leads onto, nothing there is asked.
int openCached(const std::string& path, int flags, uint64_t resolve) {
  // An overlong path also answers EAGAIN, so callers turn to the walk, which can open it piece by
  // piece, instead of taking it for absent.
  if (!cachedLookupUsable.load(std::memory_order_relaxed) || path.size() >= PATH_MAX) {
    errno = EAGAIN;
    return -1;
  }
  struct open_how how {};
  // openat2 answers EINVAL for flags it does not take beside O_PATH, such as O_NONBLOCK, and one
  // EINVAL switches the cached lookup off for the whole process. Pass only O_NOFOLLOW or
  // O_DIRECTORY here.
  how.flags = static_cast<uint64_t>(flags | O_PATH | O_CLOEXEC);
  how.resolve = resolve | RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (opened >= 0) return static_cast<int>(opened);
  // The refusal is turned into EAGAIN, so the very call that discovers it falls back like any
  // cache miss.
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM || errno == E2BIG) {
    cachedLookupUsable.store(false, std::memory_order_relaxed);
    errno = EAGAIN;
  }
  return -1;
}

int openAvoidingUserMounts(const std::string& path, int flags, PathCheck* check) {
  const int fd = openPathAvoidingUserMounts(path, flags);
  *check = fd >= 0 ? PathCheck::Reached : checkOfErrno(errno);
  return fd;
}

}  // namespace

// A link as the last component gives LinkOnTheWay, while a regular file there gives Failed
// (ENOTDIR).
int openFolderNoLinks(const std::string& path, int flags, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  return openAvoidingUserMounts(path, flags | O_DIRECTORY, check);
}

// O_PATH opens a link at the very end as itself and reports Reached; only a link before the last
// component gives LinkOnTheWay. Callers that mind must look at the type.
int openPathNoLinks(const std::string& path, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  return openAvoidingUserMounts(path, O_PATH, check);
}

int openFileNoLinks(const std::string& path, const FileIdentity& expected, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  // The type is known only once the file is open: O_NONBLOCK keeps a FIFO without a writer from
  // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd file(openAvoidingUserMounts(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, check));
  if (!file.valid()) return -1;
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

int openPathFollowingLinks(const std::string& path, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  // Most paths hold no link: one walk without following any settles them.
  UniqueFd reached(openAvoidingUserMounts(path, O_PATH, check));
  struct stat status {};
  // A link at the end was reached as itself, so it still has to be resolved below.
  if (reached.valid() && ::fstat(reached.get(), &status) == 0 && !S_ISLNK(status.st_mode)) return reached.release();
  if (!reached.valid() && *check != PathCheck::LinkOnTheWay) return -1;
  MountServer server;
  const std::string resolved = resolvedPath(path, &server);
  if (server.userServed) {
    *check = PathCheck::UserServed;
    return -1;
  }
  // The resolved path is walked without following links, so a link put on it since is refused, not
  // followed.
  reached.reset(openAvoidingUserMounts(resolved, O_PATH, check));
  // A link left at the end could not be resolved (a loop, a dangling target).
  if (reached.valid() && (::fstat(reached.get(), &status) != 0 || S_ISLNK(status.st_mode))) {
    *check = PathCheck::LinkOnTheWay;
    return -1;
  }
  return reached.release();
}

// A link at the end is compared as itself. Only EAGAIN leaves the answer open; another error from
// the cached lookup is final.
bool pathLeadsTo(const std::string& path, dev_t device, ino_t inode) {
  if (path.empty() || path.front() != '/') return false;
  UniqueFd reached(openCached(path, O_NOFOLLOW, RESOLVE_NO_SYMLINKS));
  if (!reached.valid() && errno != EAGAIN) return false;
  if (!reached.valid()) reached.reset(openPathNoLinks(path, nullptr));
  if (!reached.valid()) return false;
  struct statx facts {};
  // The cached way may have ended on a user's mount, where a plain fstat could wait for its
  // server.
  if (::statx(reached.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &facts) != 0) return false;
  return makedev(facts.stx_dev_major, facts.stx_dev_minor) == device && facts.stx_ino == inode;
}

bool pathReachable(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  UniqueFd reached(openCached(path, 0, 0));
  // A name the cache holds as absent is so on the file system too: nothing there revalidates.
  if (!reached.valid() && errno != EAGAIN) return false;
  if (!reached.valid()) return UniqueFd(openPathFollowingLinks(path, nullptr)).valid();
  // The cached way may end on a user's mount (nothing there was asked to get there).
  return !serverOfDescriptor(reached.get()).userServed;
}

bool statFollowingLinks(const std::string& path, struct stat& status) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  return reached.valid() && ::fstat(reached.get(), &status) == 0;
}

// The type is checked on an O_PATH descriptor first, so a device or FIFO is never opened for
// reading.
int openRegularFollowingLinks(const std::string& path, struct stat* status, PathCheck* check) {
  PathCheck ignored = PathCheck::Failed;
  if (!check) check = &ignored;
  const UniqueFd reached(openPathFollowingLinks(path, check));
  struct stat reachedStatus {};
  if (!reached.valid()) return -1;
  if (::fstat(reached.get(), &reachedStatus) != 0 || !S_ISREG(reachedStatus.st_mode)) {
    *check = PathCheck::Failed;
    return -1;
  }
  UniqueFd file(reopenDescriptor(reached.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    *check = checkOfErrno(errno);
    return -1;
  }
  if (status && ::fstat(file.get(), status) != 0) {
    *check = PathCheck::Failed;
    return -1;
  }
  return file.release();
}

// "/data/a.txt" gives folder "/data" and name "a.txt"; "/a" gives folder "/". "/data/" has an
// empty name and returns with no folder opened. The name itself is not looked up here.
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
  // Never Reached without a folder descriptor, since the actions below go on to use it after
  // Reached.
  if (!directory_.valid()) return folder_ == PathCheck::Reached ? PathCheck::Failed : folder_;
  struct stat current {};
  switch (lookAtEntry(directory_.get(), name_.c_str(), current)) {
    case EntryLook::Looked:
      break;
    case EntryLook::UserServed:
      return PathCheck::UserServed;
    case EntryLook::Failed:
      return checkOfErrno(errno);
  }
  // Tested before the identity, so a file replaced by a link is reported as a link.
  if (S_ISLNK(current.st_mode)) return PathCheck::LinkOnTheWay;
  if (expected.known && !expected.sameAs(current)) return PathCheck::NotTheScannedFile;
  if (status) *status = current;
  return PathCheck::Reached;
}

PathCheck VerifiedPath::unlink(const FileIdentity& expected) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  // With flags 0 a folder is not removed, and that gives Failed.
  if (::unlinkat(directory_.get(), name_.c_str(), 0) != 0)
    return errno == ENOENT ? PathCheck::Missing : PathCheck::Failed;
  return PathCheck::Reached;
}

PathCheck VerifiedPath::openForReading(const FileIdentity& expected, UniqueFd& file, struct stat* status) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  UniqueFd opened(openEntryAvoidingUserMounts(directory_.get(), name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!opened.valid()) return checkOfErrno(errno);
  struct stat current {};
  if (::fstat(opened.get(), &current) != 0) return PathCheck::Failed;
  // Compared again on the open descriptor, since the name may lead to another file than check()
  // saw. `file` and `status` are written only on success.
  if (expected.known && !expected.sameAs(current)) return PathCheck::NotTheScannedFile;
  if (status) *status = current;
  file = std::move(opened);
  return PathCheck::Reached;
}

PathCheck VerifiedPath::renameTo(const FileIdentity& expected, int targetDirectory,
                                 const std::string& targetName) const {
  const PathCheck before = check(expected);
  if (before != PathCheck::Reached) return before;
  // checkOfErrno would be wrong here: EXDEV from renameat means the target lies on another mount,
  // not that a user serves it.
  if (::renameat(directory_.get(), name_.c_str(), targetDirectory, targetName.c_str()) != 0)
    return errno == ENOENT ? PathCheck::Missing : PathCheck::Failed;
  return PathCheck::Reached;
}

// For example "/proc/812/fd/7/a.txt". It holds only while this object keeps the descriptor open.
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
    case PathCheck::UserServed:
      return "it is on a FUSE file system that a user serves";
    case PathCheck::Failed:
      break;
  }
  return "it cannot be reached";
}

// A missing file is not logged, as nothing is left to act on.
void logRefusedAction(const std::string& path, PathCheck check, int32_t user) {
  if (check == PathCheck::Reached || check == PathCheck::Missing) return;
  if (user == kRootAsked) {
    logLine("ERROR", "Not acting on %s: %s\n", path.c_str(), describePathCheck(check));
    return;
  }
  // One kind for each reason, so that the count held back says how many were refused for it.
  logUserLine(user, (std::string("refused: ") + describePathCheck(check)).c_str(), "ERROR", "Not acting on %s: %s\n",
              cutLogText(path).c_str(), describePathCheck(check));
}
