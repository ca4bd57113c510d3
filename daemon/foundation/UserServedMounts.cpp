#include "foundation/UserServedMounts.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// What one reading of the table says.
struct TableSnapshot {
  std::unordered_map<int, MountServer> servers;
  // Who serves each file system the table shows, by its device: every mount of one FUSE file
  // system carries the same options.
  std::unordered_map<dev_t, MountServer> devices;
  // Every mount point, as the table names it (escapes undone): a path that reaches one of them
  // crosses onto another mount there (or onto whatever was mounted over it since).
  std::unordered_set<std::string> mountPoints;

  MountServer find(int mountId) const {
    const auto found = servers.find(mountId);
    return found == servers.end() ? MountServer{true, 0, false} : found->second;
  }
  MountServer findDevice(dev_t device) const {
    const auto found = devices.find(device);
    return found == devices.end() ? MountServer{true, 0, false} : found->second;
  }
};

std::shared_ptr<TableSnapshot> parseTable(const std::string& text);

// "\040" and its kin, as the kernel escapes a space, tab, newline or backslash in a mount point.
std::string unescapedMountPoint(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string plain;
  plain.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size() && octal(text[at + 1]) && octal(text[at + 2]) && octal(text[at + 3])) {
      plain += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0'));
      at += 3;
    } else {
      plain += text[at];
    }
  }
  return plain;
}

// The process's root, held: every walk starts there, and the root is never unmounted. A child
// forked since opens its own (see ServerTable: it may move to a mount namespace of its own).
std::atomic<int> heldRoot{-1};

// This process's mount table, read again whenever the kernel says it changed: ids of unmounted
// mounts are handed out again at once, so a kept answer is only good while the table stays as
// it was read.
class ServerTable {
 public:
  // The table as it is now; an empty one, which knows no mount, when it cannot be read.
  std::shared_ptr<const TableSnapshot> current() {
    std::lock_guard lock(mutex_);
    if (!fresh()) snapshot_ = std::make_shared<const TableSnapshot>();
    return snapshot_;
  }

  // A child forked after the table was opened reads its own (it may move to a namespace of its
  // own): the kept descriptor reads its parent's. The lock is held across the fork, so the child
  // finds the table whole.
  void beforeFork() { mutex_.lock(); }
  void afterForkInParent() { mutex_.unlock(); }
  void afterForkInChild() {
    fd_.reset();
    // Let go of, never freed here: another thread of the parent may have held the allocator's
    // lock at the fork, and a sanitizer's allocator then never lets the child have it. A child
    // execs or ends soon, and one that reads the table reads its own.
    new (abandonedSlot_) std::shared_ptr<const TableSnapshot>(std::move(snapshot_));
    if (const int root = heldRoot.exchange(-1); root >= 0) ::close(root);
    mutex_.unlock();
  }

 private:
  // False when the table cannot be read at all.
  bool fresh() {
    // A thread that entered another mount namespace since (a test enters one of its own per
    // suite) reads that namespace's table and walks from its root: the kept ones are of the
    // namespace it left, where the mounts made since are not. Its root is then another mount,
    // which the cached facts of "/" tell at a fraction of the cost of asking for the namespace.
    struct statx root {};
    const int rootNow = ::statx(AT_FDCWD, "/", kCachedFacts, STATX_MNT_ID, &root) == 0 && (root.stx_mask & STATX_MNT_ID)
                            ? static_cast<int>(root.stx_mnt_id)
                            : -1;
    if (fd_.valid() && rootNow != rootMount_) {
      fd_.reset();
      snapshot_.reset();
      // Left open: another thread may be walking from it still.
      heldRoot.store(-1, std::memory_order_release);
    }
    bool changed = false;
    if (!fd_.valid()) {
      fd_.reset(::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!fd_.valid()) return false;
      rootMount_ = rootNow;
      changed = true;
    } else {
      pollfd watch{fd_.get(), POLLPRI, 0};
      changed = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
    }
    if (!changed && snapshot_) return true;
    std::string text;
    if (!readWhole(fd_.get(), text)) {
      fd_.reset();
      return false;
    }
    auto read = parseTable(text);
    snapshot_ = std::move(read);
    return true;
  }

  std::mutex mutex_;
  UniqueFd fd_;
  int rootMount_ = -1;
  std::shared_ptr<const TableSnapshot> snapshot_;
  // Where a forked child puts the table it let go of, never to be destroyed.
  alignas(
      std::shared_ptr<const TableSnapshot>) unsigned char abandonedSlot_[sizeof(std::shared_ptr<const TableSnapshot>)];
};

ServerTable& serverTable() {
  // Never destroyed: threads may still ask while the process exits.
  static ServerTable* table = [] {
    auto* made = new ServerTable();
    pthread_atfork([] { serverTable().beforeFork(); }, [] { serverTable().afterForkInParent(); },
                   [] { serverTable().afterForkInChild(); });
    return made;
  }();
  return *table;
}

std::shared_ptr<TableSnapshot> parseTable(const std::string& text) {
  auto table = std::make_shared<TableSnapshot>();
  forEachLine(text, [&table](std::string_view line) {
    MountInfoLine parsed;
    if (!parseMountInfoLine(line, parsed)) return true;
    table->servers[parsed.id] = parsed.server;
    table->devices.emplace(parsed.device, parsed.server);
    std::string_view rest = line;
    for (int field = 0; field < 4; ++field) nextField(rest);
    table->mountPoints.insert(unescapedMountPoint(nextField(rest)));
    return true;
  });
  return table;
}

// Another process's table, read once for one question (a mount namespace of its own).
std::shared_ptr<TableSnapshot> tableOf(pid_t owner) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/mountinfo", static_cast<int>(owner));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !readWhole(fd.get(), text)) return std::make_shared<TableSnapshot>();
  return parseTable(text);
}

// A file system no table shows (a memfd's, a mount detached everywhere): it is a FUSE one
// exactly when the kernel's FUSE control file system lists its device as a connection. Where
// that is not mounted nothing tells, and the file system is taken for what nearly all such are,
// the kernel's own.
MountServer serverOfUnlistedDevice(dev_t device) {
  constexpr unsigned long kFuseControlMagic = 0x65735543;
  struct statfs control {};
  if (::statfs("/sys/fs/fuse/connections", &control) != 0 ||
      static_cast<unsigned long>(control.f_type) != kFuseControlMagic)
    return MountServer{false, 0, false};
  // The kernel names each connection by its file system's device number, in its own encoding.
  const unsigned long kernelDevice = (static_cast<unsigned long>(major(device)) << 20) | minor(device);
  struct stat connection {};
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(kernelDevice);
  return MountServer{::stat(path.c_str(), &connection) == 0, 0, false};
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
  nextField(head);  // the parent's id
  const std::string_view device = nextField(head);
  const size_t colon = device.find(':');
  unsigned int deviceMajor = 0, deviceMinor = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(device.data(), device.data() + colon, deviceMajor).ec != std::errc() ||
      std::from_chars(device.data() + colon + 1, device.data() + device.size(), deviceMinor).ec != std::errc())
    return false;
  parsed.device = makedev(deviceMajor, deviceMinor);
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

namespace {

// By the mount's id in this process's table, then in the owner's; else by the file system's
// device in either; else as the FUSE connections say.
MountServer serverIn(const TableSnapshot& table, int mountId, const dev_t* device, pid_t owner) {
  MountServer server = mountId >= 0 ? table.find(mountId) : MountServer{true, 0, false};
  if (server.known) return server;
  const std::shared_ptr<TableSnapshot> owners = owner > 0 ? tableOf(owner) : nullptr;
  if (owners && mountId >= 0) server = owners->find(mountId);
  if (server.known || !device) return server;
  server = table.findDevice(*device);
  if (!server.known && owners) server = owners->findDevice(*device);
  return server.known ? server : serverOfUnlistedDevice(*device);
}

dev_t deviceOf(const struct statx& facts) { return makedev(facts.stx_dev_major, facts.stx_dev_minor); }

// Who serves the mount these cached facts name, where they may be a mount's root: a kernel that
// does not say which files are roots has every one checked.
bool userServedRoot(const struct statx& facts, const TableSnapshot* table, MountServer* server, bool* root = nullptr) {
  const bool mayBeRoot =
      !(facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (root) *root = mayBeRoot;
  if (!mayBeRoot) return false;
  const int id = (facts.stx_mask & STATX_MNT_ID) ? static_cast<int>(facts.stx_mnt_id) : -1;
  const dev_t device = deviceOf(facts);
  const MountServer found = serverIn(table ? *table : *serverTable().current(), id, &device, 0);
  if (!found.userServed) return false;
  if (server) *server = found;
  return true;
}

int openEntryIn(const TableSnapshot* table, int folder, const char* name, int flags, MountServer* server,
                bool* crossed) {
  UniqueFd reached(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!reached.valid()) return -1;
  struct statx facts {};
  if (::statx(reached.get(), "", AT_EMPTY_PATH | kCachedFacts, STATX_TYPE | STATX_MNT_ID, &facts) != 0) return -1;
  if (userServedRoot(facts, table, server, crossed)) {
    errno = EXDEV;
    return -1;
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

// Cleared once the kernel answers that it has no openat2; the per-component walk is used then.
std::atomic<bool> openat2Usable{true};

int rootFolder() {
  int root = heldRoot.load(std::memory_order_acquire);
  if (root >= 0) return root;
  serverTable();  // so that a fork lets go of it
  const int opened = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0 || heldRoot.compare_exchange_strong(root, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);
  return root;
}

std::string joined(const std::vector<std::string_view>& components, size_t from, size_t to) {
  std::string text;
  for (size_t at = from; at < to; ++at) {
    if (!text.empty()) text += '/';
    text += components[at];
  }
  return text;
}

enum class Stride { Opened, Failed, Mount, ByComponent };

// A stretch of the path in one call, on the folder's own mount only: RESOLVE_NO_XDEV refuses any
// step onto another mount before anything on it is asked.
Stride openOnOneMount(int folder, const std::string& stretch, int flags, int& fd) {
  if (!openat2Usable.load(std::memory_order_relaxed) || stretch.size() >= PATH_MAX) return Stride::ByComponent;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long opened = ::syscall(SYS_openat2, folder, stretch.c_str(), &how, sizeof how);
  if (opened >= 0) {
    fd = static_cast<int>(opened);
    return Stride::Opened;
  }
  // A mount the table did not show (made since it was read); or a link as the last component,
  // opened as itself (O_NOFOLLOW) and then no folder, which the component walk tells apart.
  if (errno == EXDEV) return Stride::Mount;
  if (errno == ENOTDIR) return Stride::ByComponent;
  if (errno == ENOSYS || errno == E2BIG || errno == EPERM) {
    // No openat2 (or a filter refusing it): the per-component walk is as strict.
    if (errno == ENOSYS) openat2Usable.store(false, std::memory_order_relaxed);
    return Stride::ByComponent;
  }
  return Stride::Failed;
}

}  // namespace

MountServer serverOfMount(int mountId, pid_t owner) {
  return serverIn(*serverTable().current(), mountId, nullptr, owner);
}

MountServer serverOfDescriptor(int fd, pid_t owner) {
  struct statx facts {};
  if (::statx(fd, "", AT_EMPTY_PATH | kCachedFacts, STATX_MNT_ID, &facts) != 0) return MountServer{true, 0, false};
  const int id = (facts.stx_mask & STATX_MNT_ID) ? static_cast<int>(facts.stx_mnt_id) : mountIdOf(fd);
  const dev_t device = deviceOf(facts);
  return serverIn(*serverTable().current(), id, &device, owner);
}

EntryLook lookAtEntry(int folder, const char* name, struct stat& status, MountServer* server) {
  struct statx facts {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | kCachedFacts, STATX_TYPE | STATX_MNT_ID, &facts) != 0)
    return EntryLook::Failed;
  if (userServedRoot(facts, nullptr, server)) return EntryLook::UserServed;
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
  return openEntryIn(nullptr, folder, name, flags, server, crossed);
}

int openPathAvoidingUserMounts(const std::string& path, int flags, MountServer* server) {
  // The table first: it also says whether the root kept is still this thread's.
  const std::shared_ptr<const TableSnapshot> table = serverTable().current();
  if (path.empty() || path.front() != '/' || rootFolder() < 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string_view> components;
  bool upward = false;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view component(path.data() + at, end - at);
    if (!component.empty() && component != ".") components.push_back(component);
    upward = upward || component == "..";
    at = end + 1;
  }
  if (components.empty()) return reopenDescriptor(rootFolder(), flags);
  // Where the path crosses onto another mount, by the table: the stretches between are opened in
  // one call each, and each crossing on its own, checked. A ".." makes the table's mount points
  // useless as prefixes: then every component is a crossing.
  std::vector<bool> crossing(components.size(), upward);
  if (!upward) {
    std::string prefix;
    for (size_t at = 0; at < components.size(); ++at) {
      prefix += '/';
      prefix += components[at];
      crossing[at] = table->mountPoints.count(prefix) != 0;
    }
  }
  UniqueFd owned;
  int current = rootFolder();
  size_t at = 0;
  while (at < components.size()) {
    size_t stretchEnd = at;
    while (stretchEnd < components.size() && !crossing[stretchEnd]) ++stretchEnd;
    if (stretchEnd > at) {
      const bool toTheEnd = stretchEnd == components.size();
      int fd = -1;
      switch (
          openOnOneMount(current, joined(components, at, stretchEnd), toTheEnd ? flags : O_PATH | O_DIRECTORY, fd)) {
        case Stride::Opened:
          if (toTheEnd) return fd;
          owned.reset(fd);
          current = fd;
          at = stretchEnd;
          continue;
        case Stride::Failed:
          return -1;
        case Stride::Mount:
        case Stride::ByComponent:
          // One component at a time from here, each checked.
          std::fill(crossing.begin() + static_cast<std::ptrdiff_t>(at), crossing.end(), true);
          break;
      }
    }
    const bool last = at + 1 == components.size();
    const std::string component(components[at]);
    const int next =
        openEntryIn(table.get(), current, component.c_str(), last ? flags : O_PATH | O_DIRECTORY, server, nullptr);
    if (next < 0 || last) return next;
    owned.reset(next);
    current = next;
    ++at;
  }
  errno = EINVAL;
  return -1;
}
