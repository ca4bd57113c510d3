#include "service/ControlSocket.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char kBoundName[] = "socket";
constexpr char kDisplacedName[] = "displaced";
// A user who keeps recreating the path between two renames is outlasted, not waited for.
constexpr int kPlacingTries = 100;

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISREG(mode)) return "file";
  if (S_ISFIFO(mode)) return "FIFO";
  return "special file";
}

std::string ownerText(uid_t uid) {
  const std::string name = toUtf8(userNameOfUid(static_cast<int32_t>(uid)));
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

// What the exchange took out of the path now lies in the private folder. The daemon's own
// earlier socket goes; anything else is a user's (or another program's) and is kept, under a
// new name beside the path, so nothing of theirs is lost and nothing of it is followed.
void disposeOfDisplaced(int privateFolder, const char* entry, int parent, const std::string& path,
                        const std::string& name) {
  struct stat status {};
  if (fstatat(privateFolder, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISSOCK(status.st_mode) && status.st_uid == 0) {
    unlinkat(privateFolder, entry, 0);
    return;
  }
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const std::string aside = name + ".moved-" + std::to_string(status.st_uid) + "-" +
                              std::to_string(std::time(nullptr)) + "-" + std::to_string(attempt);
    if (renameat2(privateFolder, entry, parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
      logLine("ERROR", "A %s of %s stood at the control socket's path %s: moved aside to %s\n", kindOf(status.st_mode),
              ownerText(status.st_uid).c_str(), path.c_str(),
              (path.substr(0, path.size() - name.size()) + aside).c_str());
      return;
    }
    if (errno != EEXIST) break;
  }
  // It can't be kept beside the path: a single entry is removed (unlink never follows a
  // link), a folder stays in the private folder, out of everybody's reach.
  const bool removed = !S_ISDIR(status.st_mode) && unlinkat(privateFolder, entry, 0) == 0;
  logLine("ERROR", "A %s of %s stood at the control socket's path %s: %s\n", kindOf(status.st_mode),
          ownerText(status.st_uid).c_str(), path.c_str(), removed ? "removed" : "locked away");
}

// Moves the bound socket from the private folder to the path, whatever stands there.
bool placeSocket(int privateFolder, int parent, const std::string& path, const std::string& name) {
  for (int attempt = 0; attempt < kPlacingTries; ++attempt) {
    if (renameat2(privateFolder, kBoundName, parent, name.c_str(), RENAME_EXCHANGE) == 0) {
      disposeOfDisplaced(privateFolder, kBoundName, parent, path, name);
      return true;
    }
    if (errno == ENOENT) {
      if (renameat2(privateFolder, kBoundName, parent, name.c_str(), RENAME_NOREPLACE) == 0) return true;
      if (errno == EEXIST) continue;
    }
    if (errno != EINVAL) return false;
    // A file system without the exchange: what stands there is first taken into the
    // private folder (a rename never follows a link), then the socket goes in with a plain
    // rename, which replaces in one step a single entry that came back in between; a
    // folder that came back makes it fail, and the loop tries again.
    if (renameat(parent, name.c_str(), privateFolder, kDisplacedName) == 0)
      disposeOfDisplaced(privateFolder, kDisplacedName, parent, path, name);
    if (renameat(privateFolder, kBoundName, parent, name.c_str()) == 0) return true;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

int createControlSocket(const std::string& path, std::string* failure) {
  auto fail = [&](const char* step) {
    if (failure != nullptr) *failure = std::string(step) + ": " + std::strerror(errno);
    return -1;
  };
  const size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return fail("bind");
  }
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("socket");
  std::fprintf(stderr, "%s | INFO  | Socket: %d\n", logTimestamp(), listener.get());

  UniqueFd parent(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return fail("bind");
  // mkdtemp makes the folder 0700 under a name nobody can foresee and fails rather than take
  // an existing one: no other user can enter it or put anything in it.
  std::string privatePath = path + ".XXXXXX";
  if (mkdtemp(privatePath.data()) == nullptr) return fail("bind");
  UniqueFd privateFolder(open(privatePath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat privateStatus {};
  if (!privateFolder.valid() || fstat(privateFolder.get(), &privateStatus) != 0 || privateStatus.st_uid != geteuid() ||
      (privateStatus.st_mode & 077) != 0) {
    const int error = errno;
    rmdir(privatePath.c_str());
    errno = error != 0 ? error : EPERM;
    return fail("bind");
  }
  auto cleanUp = [&] {
    unlinkat(privateFolder.get(), kBoundName, 0);
    rmdir(privatePath.c_str());
  };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bound = privatePath + "/" + kBoundName;
  if (bound.size() >= sizeof address.sun_path) {
    cleanUp();
    errno = ENAMETOOLONG;
    return fail("bind");
  }
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bound.size());
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    cleanUp();
    errno = error;
    return fail("bind");
  }
  if (listen(listener.get(), 5) != 0) {
    const int error = errno;
    cleanUp();
    errno = error;
    return fail("listen");
  }
  // Every local user may connect, whatever the umask; nobody can reach the socket to change
  // it before it is in place.
  fchmodat(privateFolder.get(), kBoundName, 0777, 0);
  if (!placeSocket(privateFolder.get(), parent.get(), path, name)) {
    const int error = errno;
    cleanUp();
    errno = error;
    return fail("bind");
  }
  rmdir(privatePath.c_str());
  return listener.release();
}
