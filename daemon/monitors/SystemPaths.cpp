#include "monitors/SystemPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "foundation/SystemRoot.h"
#include "foundation/UniqueFd.h"

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMostLinks = 40;

void queueComponents(std::string_view text, std::deque<std::string>& pending) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    const size_t slash = text.find('/', at);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > at) parts.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  // A link's text goes before what was still left of the path.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

NamedPath fromErrno(int error) {
  switch (error) {
    case EXDEV:
      return NamedPath::UserServed;
    case ENOENT:
    case ENOTDIR:
      return NamedPath::Missing;
    case EACCES:
    case EPERM:
      return NamedPath::NotPermitted;
    default:
      return NamedPath::Failed;
  }
}

// Each step is one openEntryAvoidingUserMounts: the name is looked up in a folder that lies on
// no user's mount, and what it leads to is taken only when no user serves its mount, so the
// status taken next never asks such a file system either.
ReachedName walkFrom(UniqueFd current, std::deque<std::string> pending, MountServer* server) {
  ReachedName reached;
  struct stat currentStatus {};
  if (!current.valid() || ::fstat(current.get(), &currentStatus) != 0) return reached;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (!S_ISDIR(currentStatus.st_mode)) {
      reached.check = NamedPath::Missing;
      return reached;
    }
    MountServer found;
    UniqueFd next(openEntryAvoidingUserMounts(current.get(), name.c_str(), O_PATH, &found));
    struct stat nextStatus {};
    if (!next.valid() || ::fstat(next.get(), &nextStatus) != 0) {
      reached.check = fromErrno(errno);
      if (reached.check == NamedPath::UserServed && server != nullptr) *server = found;
      return reached;
    }
    if (S_ISLNK(nextStatus.st_mode)) {
      char target[4096];
      const ssize_t length = ::readlinkat(next.get(), "", target, sizeof target);
      if (++links > kMostLinks || length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        reached.check = NamedPath::Failed;
        return reached;
      }
      const std::string_view text(target, static_cast<size_t>(length));
      queueComponents(text, pending);
      // A link's text names a path of the machine, as the kernel reads it.
      if (text.front() == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid() || ::fstat(current.get(), &currentStatus) != 0) return reached;
      }
      continue;
    }
    current = std::move(next);
    currentStatus = nextStatus;
  }
  reached.fd = std::move(current);
  reached.status = currentStatus;
  reached.check = NamedPath::Reached;
  return reached;
}

}  // namespace

ReachedName reachSystemPath(const std::string& path, MountServer* server) {
  if (path.empty() || path.front() != '/') return ReachedName();
  std::deque<std::string> pending;
  queueComponents(systemPath(path), pending);
  return walkFrom(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), std::move(pending), server);
}

ReachedName reachSystemMember(int folder, const std::string& name, MountServer* server) {
  if (name.empty() || name.find('/') != std::string::npos) return ReachedName();
  return walkFrom(UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), {name}, server);
}

int openSystemFolder(const std::string& path, NamedPath* why, MountServer* server) {
  const ReachedName reached = reachSystemPath(path, server);
  NamedPath check = reached.check;
  int fd = -1;
  if (check == NamedPath::Reached && !S_ISDIR(reached.status.st_mode)) check = NamedPath::Missing;
  if (check == NamedPath::Reached) {
    fd = reopenDescriptor(reached.fd.get(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) check = fromErrno(errno);
  }
  if (why != nullptr) *why = check;
  return fd;
}

int openReachedRegularFile(const ReachedName& reached) {
  if (reached.check != NamedPath::Reached || !reached.fd.valid() || !S_ISREG(reached.status.st_mode)) return -1;
  return reopenDescriptor(reached.fd.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

std::string userServedReason(const MountServer* server) {
  if (server != nullptr && server->userServed) return "it is on " + server->describe();
  return "it is on a FUSE file system that a user serves";
}
