/*
 * Groups helpers that resolve, open, measure, move and delete files, along with lookups of
 * accounts, processes, mounts and the init system. Many wrap a single system call and turn its
 * failure into an empty text, zero or false. The recursive delete and the path resolution do more:
 * both go from one open folder to the next by descriptor, so each step starts from the folder
 * already reached instead of looking up a whole path again. The current user's name is the one
 * result kept here between calls, behind its own mutex.
 */
#include "foundation/FileHelpers.h"
#include "foundation/MountTable.h"

#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Every level of the walk holds one descriptor, so the depth is bounded well below the usual
// descriptor limit; a deeper tree is left behind like any other entry that can't be removed.
constexpr int kMaxRemoveDepth = 512;

std::string readLinkTarget(const std::string& path) {
  char buffer[4096];
  // readlink writes no terminating NUL, so the text is built from the returned length.
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (length < 0) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

// Empties the directory open at dirFd. Entries are looked at without following links
// (fstatat with AT_SYMLINK_NOFOLLOW, openat with O_NOFOLLOW), so a link inside the tree is
// unlinked as itself and its target is never touched.
void emptyDirectoryAt(int dirFd, int depth) {
  // All names are collected before the first removal, so deleting never disturbs a listing in
  // progress. The listing is also closed before the recursion, which keeps the cost at one
  // descriptor per level.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given. The duplicate takes that loss, so dirFd stays
    // usable for the calls below and is still the caller's to close.
    int listFd = dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
      // fdopendir owns the descriptor only when it succeeds.
      close(listFd);
      return;
    }
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  for (const auto& name : names) {
    struct stat info {};
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      unlinkat(dirFd, name.c_str(), 0);
      continue;
    }
    // The top folder has depth 1. A folder at depth 512 still loses its files, but its subfolders
    // stay, even empty ones, and so do all the folders above them.
    if (depth >= kMaxRemoveDepth) continue;
    // If the entry became a link after fstatat, O_NOFOLLOW makes this open fail and the entry is
    // skipped.
    int childFd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) continue;
    emptyDirectoryAt(childFd, depth + 1);
    close(childFd);
    // Only an empty folder can be removed this way, so one that kept something inside stays.
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

namespace {

std::wstring accountNameOf(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for "no fixed limit"; 16384 bytes is then the first try.
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  for (;;) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* result = nullptr;
    int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit. From 16384 the size doubles up to 1048576, where another
    // ERANGE ends in the empty result.
    if (error == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_name == nullptr) return {};
    // pw_name points into buffer, so it has to be converted before buffer goes out of scope.
    return fromUtf8(result->pw_name);
  }
}

}  // namespace

// The sign is tested before the cast, because -1 would otherwise turn into the user id 4294967295.
std::wstring userNameOfUid(int32_t uid) { return uid < 0 ? std::wstring() : accountNameOf(static_cast<uid_t>(uid)); }

std::wstring getCurrentUserName() {
  // The cloud client names the user in every file record it makes: the account database is
  // asked again when the password file changed, and at least every few seconds for accounts
  // that come from elsewhere.
  static std::mutex mutex;
  static bool known = false;
  static uid_t knownUid = 0;
  static std::wstring knownName;
  static struct stat knownFile {};
  static std::chrono::steady_clock::time_point knownAt;
  const uid_t uid = geteuid();
  struct stat file {};
  // The status is taken before the account lookup. A password file changed during that lookup then
  // differs from the stored status, and the next call asks again.
  const bool fileSeen = ::stat("/etc/passwd", &file) == 0;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  // With the same user and an unchanged file, a call 4 seconds after the last lookup gets the
  // stored name and one after 5 seconds looks it up again.
  if (known && fileSeen && knownUid == uid && now - knownAt < std::chrono::seconds(5) &&
      file.st_ino == knownFile.st_ino && file.st_size == knownFile.st_size &&
      file.st_mtim.tv_sec == knownFile.st_mtim.tv_sec && file.st_mtim.tv_nsec == knownFile.st_mtim.tv_nsec)
    return knownName;
  knownName = accountNameOf(uid);
  // Without a status to compare later, the stored name is not reused. An empty name from a failed
  // lookup is stored like any other.
  known = fileSeen;
  knownUid = uid;
  knownFile = file;
  knownAt = now;
  return knownName;
}

std::string getProcessExePath(int32_t processId) {
  // For a program removed while it runs, Linux appends " (deleted)" to the link text, so the
  // result need not name an existing file.
  return readLinkTarget(systemPath("/proc/" + std::to_string(processId) + "/exe"));
}

std::string getFdPath(int32_t fd) { return readLinkTarget("/proc/self/fd/" + std::to_string(fd)); }

void removeRecursive(const std::string& path) {
  struct stat info {};
  // lstat describes a link itself, which sends a link to a folder into the unlink branch below.
  if (path.empty() || lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    // A link given directly is removed as the link, not as what it points at.
    unlink(path.c_str());
    return;
  }
  int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  emptyDirectoryAt(dirFd, 1);
  close(dirFd);
  // The folder itself goes last; this succeeds only if the emptying left nothing behind.
  rmdir(path.c_str());
}

void removeRecursiveWide(const std::wstring& path) { removeRecursive(toUtf8(path)); }

int64_t getFileSize(const std::string& path) {
  // Asked of detected files' paths: never of a FUSE file system a user serves.
  struct stat info {};
  return statFollowingLinks(path, info) ? info.st_size : 0;
}

int64_t getFileSizeFd(int fd) {
  struct stat info {};
  // Failure is -1 here, so it can be told from an empty file.
  if (fstat(fd, &info) != 0) return -1;
  return info.st_size;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring baseNameWide(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string stripExtension(const std::string& text) {
  size_t dot = text.rfind('.');
  // Only the last extension goes: "a.tar.gz" becomes "a.tar".
  return dot == std::string::npos ? text : text.substr(0, dot);
}

std::string dirNameWithSlash(const std::string& path) {
  size_t slash = path.rfind('/');
  // The slash is kept, so "/a/b" gives "/a/", and joining this result with baseName gives the
  // original text back.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolvedPath(const std::string& path, MountServer* userServed) {
  // As realpath resolves it (links followed, at most 40 of them; "." and ".." taken against what
  // is resolved so far, which holds no link), but one component at a time from descriptors, so
  // that nothing is looked up on a mount a user serves (see UserServedMounts.h).
  constexpr int kMostLinks = 40;
  if (path.empty() || path.front() != '/') return path;
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return path;
  // current is always the folder that resolved spells out. The two must change together, or ".."
  // and relative link targets would be taken from the wrong place.
  std::vector<std::string> resolved;
  std::vector<std::string> pending;  // what is left, last component first
  // Puts the components of a text in front of what is left. Empty parts are dropped, so "a//b"
  // adds b and then a, and a is taken next from the back.
  const auto queue = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find('/', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) parts.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  queue(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      // ".." at the root stays at the root.
      if (resolved.empty()) continue;
      UniqueFd parent(openEntryAvoidingUserMounts(current.get(), "..", O_PATH | O_DIRECTORY));
      if (!parent.valid()) return path;
      current = std::move(parent);
      resolved.pop_back();
      continue;
    }
    MountServer server;
    UniqueFd next(openEntryAvoidingUserMounts(current.get(), component.c_str(), O_PATH, &server));
    if (!next.valid()) {
      // EXDEV is how the open reports a mount served by a user; other failures leave userServed
      // untouched.
      if (errno == EXDEV && userServed) *userServed = server;
      return path;
    }
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return path;
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMostLinks) return path;
      char text[PATH_MAX];
      const ssize_t length = ::readlinkat(next.get(), "", text, sizeof text);
      // A target that fills the whole buffer may have been cut, so it counts as unresolvable.
      if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return path;
      const std::string target(text, static_cast<size_t>(length));
      if (target.front() == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return path;
        resolved.clear();
      }
      // A relative target continues from the folder holding the link. For "/x/l/f" with l pointing
      // to "../y", the components "..", "y" and "f" are left, and the result is "/y/f".
      queue(target);
      continue;
    }
    // Only a folder can hold what follows.
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return path;
    current = std::move(next);
    resolved.push_back(component);
  }
  std::string text;
  for (const std::string& component : resolved) text += "/" + component;
  return text.empty() ? std::string("/") : text;
}

bool ensureDirectory(const std::string& path, mode_t mode) {
  struct stat info {};
  // stat follows links, so a link to a folder is accepted. Anything else that exists gives false
  // without an attempt to create.
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return mkdir(path.c_str(), mode) == 0;
}

bool ensureDirectoryWide(const std::wstring& path, mode_t mode) { return ensureDirectory(toUtf8(path), mode); }

std::string moveIntoDirectory(const std::string& source, const std::string& directory, const std::string& fileName) {
  if (!ensureDirectory(directory)) return {};
  std::string target = directory + fileName;
  // rename replaces an existing target in one step, so there is never a moment in which
  // the old target is gone while the source has not arrived.
  if (std::rename(source.c_str(), target.c_str()) != 0) return {};
  return target;
}

std::wstring joinForDisplay(const std::set<std::wstring>& items, int32_t limit) {
  if (items.empty()) return {};
  if (items.size() == 1) return *items.begin();
  std::wstring text = L"{ ";
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += L" - ";
    text += item;
    first = false;
  }
  // A limit below 10 turns the cut off, which also keeps the subtraction from going negative. With
  // limit 20, a longer text keeps 10 characters and ends up 15 long with "..." and " }".
  if (limit >= 10 && text.size() > static_cast<size_t>(limit)) {
    text.resize(static_cast<size_t>(limit) - 10);
    text += L"...";
  }
  text += L" }";
  return text;
}

void replaceFirstInPlace(char* buffer, const char* pattern, const char* replacement) {
  if (buffer == nullptr || pattern == nullptr || replacement == nullptr || *pattern == '\0') return;
  char* found = std::strstr(buffer, pattern);
  if (found == nullptr) return;
  size_t patternLength = std::strlen(pattern);
  size_t replacementLength = std::strlen(replacement);
  char* tail = found + patternLength;
  // The tail moves first, with its NUL, because a longer replacement would overwrite it. Replacing
  // "%s" by "xyz" in "a%sb" shifts "b" one place and then gives "axyzb". The ranges may overlap,
  // hence memmove.
  std::memmove(found + replacementLength, tail, std::strlen(tail) + 1);
  std::memcpy(found, replacement, replacementLength);
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFileWide(const std::wstring& path) { return isRegularFile(toUtf8(path)); }

std::wstring eraseFirstToWide(const std::string& text, const std::string& pattern) {
  std::string copy = text;
  size_t found = pattern.empty() ? std::string::npos : copy.find(pattern);
  if (found != std::string::npos) copy.erase(found, pattern.size());
  return fromUtf8(copy);
}

uint64_t getAvailableSpace(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users: 1000 blocks of 4096 give
  // 4096000. Widening before multiplying avoids a 32-bit overflow.
  return static_cast<uint64_t>(info.f_frsize) * static_cast<uint64_t>(info.f_bavail);
}

std::wstring findMountPointWide(const std::wstring& path) {
  // Holding the shared pointer keeps this table alive for the whole loop.
  const std::shared_ptr<const MountTable> table = currentMountTable();
  if (!table) return {};
  for (const std::wstring& mountPoint : table->plainMountPoints)
    if (path.compare(0, mountPoint.size(), mountPoint) == 0) return mountPoint;
  return {};
}

bool detectInitSystem(InitSystem& kind) {
  // Set first, so that both ways of returning false leave a defined value.
  kind = kInitSystemNone;
  std::string target = readLinkTarget(systemPath("/proc/1/exe"));
  if (target.empty()) {
    std::printf("Could not read \"/proc/1/exe\" \n");
    std::fflush(stdout);
    return false;
  }
  // Tested before the classic names, so a path containing both "systemd" and "/init" counts as
  // systemd.
  if (target.find("systemd") != std::string::npos) {
    kind = kInitSystemSystemd;
    return true;
  }
  if (target.find("/upstart") != std::string::npos || target.find("/init") != std::string::npos) {
    kind = kInitSystemClassic;
    return true;
  }
  return false;
}

int openRegularFile(const std::string& path, std::string* refusal) {
  std::string scratch;
  std::string& why = refusal != nullptr ? *refusal : scratch;
  why.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Building the text may change errno, so the value is saved and put back for the caller.
    const int error = errno;
    why = error == ELOOP ? "a symbolic link" : std::strerror(error);
    errno = error;
    return -1;
  }
  struct stat facts {};
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    why = "not a regular file";
    close(fd);
    // Set after close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  // Non-blocking mode was needed only for the open; if clearing it fails, the descriptor is
  // returned anyway.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}
