#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>

// Which file a scan looked at. An action taken later on the result checks, right before it acts,
// that the name it reaches still names this device and inode, so a file swapped in after the scan
// (a folder replaced by a link, a rename over the name) is never the one acted on.
//
// The owner as the scan saw it rides along: the lines about what happens to the file next are
// charged to that user (see UserLines.h), also once the name leads elsewhere.
//
// So does when its status was read: the file existed then. A device and inode free again once a
// file is removed, and a file made later may get them; one removed before `seen` can't be the
// file that was looked at.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  uid_t owner = 0;  // meaningful only when known
  std::chrono::steady_clock::time_point seen{};

  static FileIdentity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, true, st.st_uid, std::chrono::steady_clock::now()};
  }
  bool sameAs(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};
