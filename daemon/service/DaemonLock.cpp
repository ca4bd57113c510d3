/*
 * Lets one process at a time own a data directory through a non-blocking flock, and ties a forked
 * child's life to its parent's. The lock decides, not the file's existence, so a leftover file is
 * simply locked and rewritten.
 */
#include "service/DaemonLock.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

DaemonLock takeDaemonLock(const std::string& directory, std::string* holder, int* lockFd) {
  ensureDirectory(directory, kPrivateDirectoryMode);
  const std::string path = directory + kDaemonLockName;
  // Deliberately kept open for the life of the process: closing it would drop the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return DaemonLock::kUnusable;
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (holder) {
      char text[32] = {};
      const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
      std::string named;
      // Stops at the first non-digit: "4312\n" gives "4312", while a failed read or an empty file
      // gives an empty name.
      for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) named += text[i];
      *holder = named;
    }
    ::close(fd);
    return DaemonLock::kHeldByAnother;
  }
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Done only under the lock, so a losing process never erases the holder's id. A failed write is
  // just logged, as the lock still holds.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    std::fprintf(stderr, "%s | ERROR | Could not write the process id into %s\n", logTimestamp(), path.c_str());
  if (lockFd) *lockFd = fd;
  return DaemonLock::kTaken;
}

// `parent` must be the forking process's own id, because an orphaned child is reparented and
// getppid then differs.
void endWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between the fork and the line above.
  if (::getppid() != parent) ::_exit(1);
}
