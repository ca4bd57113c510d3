#include "foundation/OpenForWriting.h"

#include <fcntl.h>
#include <signal.h>

bool openForWritingAnywhere(int fd) {
  // A read lease is refused while the file is open for writing anywhere. Held for two calls
  // only, but a writer opening in between breaks it, and the kernel then signals the holder:
  // with SIGIO, whose default ends the process, unless the descriptor names another signal.
  // SIGURG is ignored by default, so no writer can end the daemon by its timing.
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return true;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}
