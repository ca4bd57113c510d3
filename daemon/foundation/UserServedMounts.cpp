#include "foundation/UserServedMounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/UniqueFd.h"

namespace {

constexpr int kCachedFacts = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;

bool isFuseType(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.");
}

// The value of one comma-separated option ("user_id=1000"), if the options hold it.
bool optionValue(std::string_view options, std::string_view key, std::string_view& value) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=') {
      value = option.substr(key.size() + 1);
      return true;
    }
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view nextField(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
  return field;
}

bool readWhole(int fd, std::string& text) {
  text.clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char piece[65536];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    text.append(piece, static_cast<size_t>(got));
  }
}

template <typename Each>
void forEachLine(const std::string& text, Each&& each) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (!each(rest.substr(0, end))) return;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// This process's mount table by mount id, read again whenever the kernel says it changed: ids
// of unmounted mounts are handed out again at once, so a kept answer is only good while the
// table stays as it was read.
class ServerTable {
 public:
  MountServer find(int mountId) {
    std::lock_guard lock(mutex_);
    if (!fresh()) return MountServer{true, 0, false};
    const auto found = servers_.find(mountId);
    return found == servers_.end() ? MountServer{true, 0, false} : found->second;
  }

 private:
  // False when the table cannot be read at all.
  bool fresh() {
    // A child forked after the table was opened must read its own, and so must a thread that
    // entered another mount namespace since (a test enters one of its own per suite).
    struct stat space {};
    const ino_t namespaceNow = ::stat("/proc/thread-self/ns/mnt", &space) == 0 ? space.st_ino : 0;
    if (fd_.valid() && (opener_ != ::getpid() || namespace_ != namespaceNow)) fd_.reset();
    bool changed = false;
    if (!fd_.valid()) {
      fd_.reset(::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!fd_.valid()) return false;
      opener_ = ::getpid();
      namespace_ = namespaceNow;
      changed = true;
    } else {
      pollfd watch{fd_.get(), POLLPRI, 0};
      changed = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
    }
    if (!changed) return true;
    std::string text;
    if (!readWhole(fd_.get(), text)) {
      fd_.reset();
      return false;
    }
    servers_.clear();
    forEachLine(text, [this](std::string_view line) {
      MountInfoLine parsed;
      if (parseMountInfoLine(line, parsed)) servers_[parsed.id] = parsed.server;
      return true;
    });
    return true;
  }

  std::mutex mutex_;
  UniqueFd fd_;
  pid_t opener_ = 0;
  ino_t namespace_ = 0;
  std::unordered_map<int, MountServer> servers_;
};

ServerTable& serverTable() {
  // Never destroyed: threads may still ask while the process exits.
  static ServerTable* table = new ServerTable();
  return *table;
}

// Another process's table, read once for one question (a mount namespace of its own).
MountServer serverInTableOf(pid_t owner, int mountId) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/mountinfo", static_cast<int>(owner));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  MountServer server{true, 0, false};
  if (!fd.valid() || !readWhole(fd.get(), text)) return server;
  forEachLine(text, [&](std::string_view line) {
    MountInfoLine parsed;
    if (!parseMountInfoLine(line, parsed) || parsed.id != mountId) return true;
    server = parsed.server;
    return false;
  });
  return server;
}

int mountIdFromDescriptorFacts(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!info.valid() || !readWhole(info.get(), text)) return -1;
  int id = -1;
  forEachLine(text, [&id](std::string_view line) {
    if (!line.starts_with("mnt_id:")) return true;
    line.remove_prefix(7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::from_chars(line.data(), line.data() + line.size(), id);
    return false;
  });
  return id;
}

}  // namespace

std::string MountServer::describe() const {
  if (!userServed) return "a file system nobody but root serves";
  if (!known) return "a mount not in the mount table, whose server cannot be told";
  return "a FUSE file system that user " + std::to_string(user) + " serves";
}

bool parseMountInfoLine(std::string_view line, MountInfoLine& parsed) {
  // "36 35 98:0 /root /mount/point options [optional fields...] - type source super-options"
  const size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return false;
  std::string_view head = line.substr(0, separator);
  std::string_view tail = line.substr(separator + 3);
  const std::string_view id = nextField(head);
  if (id.empty() || std::from_chars(id.data(), id.data() + id.size(), parsed.id).ec != std::errc()) return false;
  const std::string_view type = nextField(tail);
  if (type.empty()) return false;
  nextField(tail);  // the source
  const std::string_view superOptions = nextField(tail);
  parsed.type.assign(type);
  parsed.server = MountServer{false, 0, true};
  if (!isFuseType(type)) return true;
  std::string_view user;
  unsigned long uid = 0;
  // A FUSE mount that names no user, or names one unreadably, has a server nobody can vouch for.
  if (!optionValue(superOptions, "user_id", user) ||
      std::from_chars(user.data(), user.data() + user.size(), uid).ec != std::errc()) {
    parsed.server.userServed = true;
    return true;
  }
  parsed.server.user = static_cast<uid_t>(uid);
  parsed.server.userServed = uid != 0;
  return true;
}

int mountIdOf(int fd) {
  struct statx facts {};
  if (::statx(fd, "", AT_EMPTY_PATH | kCachedFacts, STATX_MNT_ID, &facts) == 0 && (facts.stx_mask & STATX_MNT_ID))
    return static_cast<int>(facts.stx_mnt_id);
  return mountIdFromDescriptorFacts(fd);
}

MountServer serverOfMount(int mountId, pid_t owner) {
  if (mountId < 0) return MountServer{true, 0, false};
  MountServer server = serverTable().find(mountId);
  if (!server.known && owner > 0) server = serverInTableOf(owner, mountId);
  return server;
}

MountServer serverOfDescriptor(int fd, pid_t owner) { return serverOfMount(mountIdOf(fd), owner); }

EntryLook lookAtEntry(int folder, const char* name, struct stat& status, MountServer* server) {
  struct statx facts {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | kCachedFacts, STATX_TYPE | STATX_MNT_ID, &facts) != 0)
    return EntryLook::Failed;
  // Only a mount's root leads onto another mount than the folder's; a kernel that does not
  // say which entries are roots has every entry checked.
  const bool mayBeRoot =
      !(facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (mayBeRoot) {
    const MountServer found = (facts.stx_mask & STATX_MNT_ID) ? serverOfMount(static_cast<int>(facts.stx_mnt_id))
                                                              : MountServer{true, 0, false};
    if (found.userServed) {
      if (server) *server = found;
      return EntryLook::UserServed;
    }
  }
  // Not a user's: its status as the file system gives it now, not as cached.
  return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 ? EntryLook::Looked
                                                                                      : EntryLook::Failed;
}

int reopenDescriptor(int fd, int flags) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Through the descriptor's own link, which leads to the very file it holds; O_NOFOLLOW would
  // refuse the link itself.
  return ::open(path, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
}

int openEntryAvoidingUserMounts(int folder, const char* name, int flags, MountServer* server, bool* crossed) {
  UniqueFd reached(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!reached.valid()) return -1;
  struct statx facts {};
  if (::statx(reached.get(), "", AT_EMPTY_PATH | kCachedFacts, STATX_TYPE | STATX_MNT_ID, &facts) != 0) return -1;
  const bool mayBeRoot =
      !(facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (crossed) *crossed = mayBeRoot;
  if (mayBeRoot) {
    const MountServer found = (facts.stx_mask & STATX_MNT_ID) ? serverOfMount(static_cast<int>(facts.stx_mnt_id))
                                                              : MountServer{true, 0, false};
    if (found.userServed) {
      if (server) *server = found;
      errno = EXDEV;
      return -1;
    }
  }
  const mode_t type = facts.stx_mode & S_IFMT;
  if ((flags & O_DIRECTORY) && type != S_IFDIR) {
    errno = type == S_IFLNK ? ELOOP : ENOTDIR;
    return -1;
  }
  // The O_PATH descriptor already is what was asked for (the link itself, for a link).
  if (flags & O_PATH) return reached.release();
  if (type == S_IFLNK) {
    errno = ELOOP;
    return -1;
  }
  return reopenDescriptor(reached.get(), flags);
}
