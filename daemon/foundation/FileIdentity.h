#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Which file a scan looked at. An action taken later on the result checks, right before it acts,
// that the name it reaches still names this device and inode, so a file swapped in after the scan
// (a folder replaced by a link, a rename over the name) is never the one acted on.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, true}; }
  bool sameAs(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};
