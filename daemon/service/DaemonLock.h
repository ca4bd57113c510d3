// One daemon at a time per data directory: the supervisor (or the foreground process) holds a
// lock on a file there for as long as it lives, and the file names it.
#pragma once

#include <string>
#include <sys/types.h>

// The lock file's name in the data directory.
inline constexpr const char* kDaemonLockName = "VlCcSvcd.lock";

enum class DaemonLock { kTaken, kHeldByAnother, kUnusable };

// Takes the lock of the data directory (ending with '/', made owner-only when missing) for this
// process and writes its process id into the file. The lock lives as long as the descriptor,
// which is kept open and is not passed to programs this process starts. kHeldByAnother when
// another process holds it: *holder then gets the process id the file names (empty when it
// names none) and nothing has been written. kUnusable when the file can't be opened as a
// regular file. With kTaken, *lockFd (when given) gets the descriptor that holds the lock.
DaemonLock takeDaemonLock(const std::string& directory, std::string* holder, int* lockFd = nullptr);

// After fork, in the child: end it (SIGKILL) as soon as the process that forked it ends, and
// end it at once when that has already happened.
void endWithParent(pid_t parent);
