#include "foundation/AccountPath.h"

#include "foundation/SystemRoot.h"
#include "foundation/UserServedMounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

void splitInto(std::string_view path, std::deque<std::string>& pending) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  // A link's text goes before what was still left of the path.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reopens a descriptor (plus `below`, such as "/." for a search of a folder) through this
// process's descriptor folder as the account: the kernel decides with the account's user, group
// and supplementary groups as file-system identity, so ACL entries count as they do for the
// account itself. The identity is changed for one short-lived thread only: the raw system calls
// act on the calling thread, where the C library would change every thread of the daemon. An
// account without a known group gets one no file is given. The descriptor, or -1 with errno.
int reopenAsAccount(const AccountRights& rights, int fd, const char* below, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd) + below;
  if (rights.isRoot()) return ::open(self.c_str(), flags);
  const gid_t group = rights.gid != static_cast<gid_t>(-1) ? rights.gid : static_cast<gid_t>(-2);
  int opened = -1;
  int error = EACCES;
  auto asAccount = [&] {
    if (::syscall(SYS_setgroups, rights.groups.size(), rights.groups.data()) != 0) return;
    ::syscall(SYS_setfsgid, group);
    ::syscall(SYS_setfsuid, rights.uid);
    // Both calls answer the identity in force; anything else than asked for means a daemon
    // without the right to change it, and then nothing is opened.
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != group ||
        static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != rights.uid)
      return;
    opened = ::open(self.c_str(), flags);
    error = errno;
  };
  try {
    std::thread thread(asAccount);
    thread.join();
  } catch (const std::system_error&) {
    error = EAGAIN;  // no thread to open it in: nothing is opened
  }
  if (opened < 0) errno = error;
  return opened;
}

// Whether the account may search the folder (its mode bits first, then the kernel's answer).
bool maySearch(const AccountRights& rights, int folder, const struct stat& status) {
  if (rights.isRoot()) return true;
  if (!rights.may(status, 1)) return false;
  const int opened = reopenAsAccount(rights, folder, "/.", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return false;
  ::close(opened);
  return true;
}

bool sameRights(const AccountRights& a, const AccountRights& b) {
  return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}

class Walker {
 public:
  Walker(const AccountRights& rights, LinksFollowed links, MountServer* server, SearchAnswers* answers)
      : rights_(rights), links_(links), server_(server), answers_(answers) {
    root_.reset(::open(systemPath("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_.valid() && ::fstat(root_.get(), &rootStatus_) != 0) root_.reset();
    machineRoot_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (machineRoot_.valid() && ::fstat(machineRoot_.get(), &machineRootStatus_) != 0) machineRoot_.reset();
  }

  // Walks the components from the folder `from` (a descriptor this walk may keep).
  ReachedName walk(UniqueFd from, struct stat fromStatus, std::deque<std::string> pending) {
    ReachedName reached;
    if (!root_.valid() || !machineRoot_.valid()) return reached;
    UniqueFd current = std::move(from);
    struct stat currentStatus = fromStatus;
    while (!pending.empty()) {
      const std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") continue;
      if (++components_ > kMaxReachedComponents) {
        reached.check = NamedPath::Failed;
        return reached;
      }
      if (!S_ISDIR(currentStatus.st_mode)) {
        reached.check = NamedPath::Missing;
        return reached;
      }
      // The root itself is everyone's to cross.
      const bool atRoot = sameFile(currentStatus, rootStatus_) || sameFile(currentStatus, machineRootStatus_);
      if (!atRoot && !searchable(current.get(), currentStatus)) {
        reached.check = NamedPath::NotPermitted;
        return reached;
      }
      if (name == ".." && atRoot) continue;
      // Nothing on a mount a user serves is asked: not even its status (see UserServedMounts.h).
      MountServer found;
      UniqueFd next(openEntryAvoidingUserMounts(current.get(), name.c_str(), O_PATH, &found));
      struct stat nextStatus {};
      if (!next.valid() || ::fstat(next.get(), &nextStatus) != 0) {
        reached.check = namedPathOfErrno(errno);
        if (reached.check == NamedPath::UserServed && server_ != nullptr) *server_ = found;
        return reached;
      }
      if (S_ISLNK(nextStatus.st_mode)) {
        // A link a user made may point anywhere, also where its maker could not go;
        // root's links are part of the system and are resolved by their text.
        if (links_ == LinksFollowed::RootsOnly && nextStatus.st_uid != 0) {
          reached.check = NamedPath::ForeignLink;
          return reached;
        }
        if (++linksMet_ > kMaxLinks) {
          reached.check = NamedPath::Failed;
          return reached;
        }
        char target[4096];
        const ssize_t length = ::readlinkat(next.get(), "", target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
          reached.check = NamedPath::Failed;
          return reached;
        }
        const std::string_view text(target, static_cast<size_t>(length));
        splitInto(text, pending);
        // A link's own text names a path of the machine, as the kernel reads it.
        if (text.front() == '/') {
          current.reset(::fcntl(machineRoot_.get(), F_DUPFD_CLOEXEC, 0));
          currentStatus = machineRootStatus_;
          if (!current.valid()) return reached;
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

  bool searchable(int folder, const struct stat& status) {
    return answers_ != nullptr ? answers_->maySearch(rights_, folder, status) : maySearch(rights_, folder, status);
  }

  ReachedName fromRoot(const std::string& path) {
    if (!root_.valid() || path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return ReachedName();
    UniqueFd start(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!start.valid()) return ReachedName();
    std::deque<std::string> pending;
    splitInto(path, pending);
    return walk(std::move(start), rootStatus_, std::move(pending));
  }

 private:
  const AccountRights& rights_;
  const LinksFollowed links_;
  MountServer* const server_;
  SearchAnswers* const answers_;
  UniqueFd root_;  // the system root the helpers read under
  struct stat rootStatus_ {};
  UniqueFd machineRoot_;
  struct stat machineRootStatus_ {};
  int linksMet_ = 0;
  size_t components_ = 0;
};

}  // namespace

NamedPath namedPathOfErrno(int error) {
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

AccountRights AccountRights::ofUser(uid_t uid) {
  AccountRights rights;
  rights.uid = uid;
  if (uid == 0) return rights;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return rights;
  rights.gid = entry.pw_gid;
  int count = 64;
  for (int tries = 0; tries < 4; ++tries) {
    rights.groups.assign(static_cast<size_t>(count), 0);
    int wanted = count;
    if (getgrouplist(entry.pw_name, entry.pw_gid, rights.groups.data(), &wanted) >= 0) {
      rights.groups.resize(static_cast<size_t>(wanted));
      return rights;
    }
    count = wanted > count ? wanted : count * 4;
  }
  // Groups that can't be listed grant nothing beyond the primary one.
  rights.groups.clear();
  return rights;
}

bool AccountRights::may(const struct stat& status, unsigned what) const {
  if (isRoot()) return true;
  unsigned granted;
  if (status.st_uid == uid) {
    granted = (status.st_mode >> 6) & 7;
  } else {
    bool member = gid != static_cast<gid_t>(-1) && status.st_gid == gid;
    for (const gid_t group : groups) member = member || status.st_gid == group;
    granted = member ? (status.st_mode >> 3) & 7 : status.st_mode & 7;
  }
  return (granted & what) == what;
}

bool SearchAnswers::maySearch(const AccountRights& rights, int folder, const struct stat& status) {
  if (rights.isRoot()) return true;
  if (!rights.may(status, 1)) return false;
  if (!bound_) {
    rights_ = rights;
    bound_ = true;
  }
  if (!sameRights(rights, rights_)) {
    ++asked_;
    return ::maySearch(rights, folder, status);
  }
  const Folder key{status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  const auto found = answers_.find(key);
  if (found != answers_.end()) return found->second;
  ++asked_;
  const bool may = ::maySearch(rights, folder, status);
  if (answers_.size() < kMaxFolders) answers_.emplace(key, may);
  return may;
}

ReachedName reachAsAccount(const std::string& path, const AccountRights& rights, LinksFollowed links,
                           MountServer* server, SearchAnswers* answers) {
  return Walker(rights, links, server, answers).fromRoot(path);
}

ReachedName reachMemberAsAccount(int folder, const std::string& name, const AccountRights& rights, LinksFollowed links,
                                 MountServer* server, SearchAnswers* answers) {
  struct stat folderStatus {};
  UniqueFd start(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!start.valid() || ::fstat(start.get(), &folderStatus) != 0 || name.empty() || name.find('/') != std::string::npos)
    return ReachedName();
  return Walker(rights, links, server, answers).walk(std::move(start), folderStatus, {name});
}

int openReachedForReading(const ReachedName& reached, const AccountRights& rights, NamedPath* why) {
  NamedPath check = reached.check;
  if (check == NamedPath::Reached && !S_ISREG(reached.status.st_mode))
    check = NamedPath::NotRegular;
  else if (check == NamedPath::Reached && !rights.may(reached.status, 4))
    check = NamedPath::NotPermitted;
  int fd = -1;
  if (check == NamedPath::Reached) {
    // Reopening the O_PATH descriptor through /proc looks no name up: the bytes read are
    // those of the regular file checked, never a device or FIFO put there since. It is
    // opened as the account, so what the kernel denies the account is not opened.
    fd = reopenAsAccount(rights, reached.fd.get(), "", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) check = NamedPath::NotPermitted;
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !sameFile(opened, reached.status))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0 && check == NamedPath::Reached) check = NamedPath::Failed;
  }
  if (why != nullptr) *why = check;
  return fd;
}

int openAsAccount(const std::string& path, const AccountRights& rights, struct stat* status, NamedPath* why) {
  const ReachedName reached = reachAsAccount(path, rights);
  const int fd = openReachedForReading(reached, rights, why);
  if (fd >= 0 && status != nullptr) *status = reached.status;
  return fd;
}
