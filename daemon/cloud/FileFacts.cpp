#include "cloud/FileFacts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/FileHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "scanner/caches/FileHashCache.h"

namespace {

// The facts of a path an event names, read through one descriptor of the file the path leads to,
// links followed as stat follows them but without entering a FUSE file system a user serves: such
// a file, and a path that leads nowhere, keep every fact but the path at its default, as a file
// that cannot be read.
void fillReached(FileDetails& details, const std::string& path, bool withIdentity) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  struct stat status {};
  if (!reached.valid() || ::fstat(reached.get(), &status) != 0) return;
  details.accessedTime = status.st_atime;
  details.modifiedTime = status.st_mtime;
  details.size = status.st_size;
  details.partition.storageType = storageTypeOfMountedPath(path);
  details.partition.totalSize = static_cast<int64_t>(getTotalSpaceFd(reached.get()));
  if (S_ISREG(status.st_mode)) {
    // Not waiting: a file swapped for a FIFO after the look above never holds the thread.
    const UniqueFd file(reopenDescriptor(reached.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // A missing or unreadable file leaves the hashes empty.
    if (file.valid())
      (void)FileHashCache::instance().hashesOfOpened(file.get(), path, &details.hashes.sha1, &details.hashes.sha256,
                                                     &details.hashes.md5);
  }
  if (withIdentity) {
    std::string identity;
    if (getFileIdentityFd(reached.get(), identity)) details.fileIdentity = identity;
  }
}

}  // namespace

FileDetails fileDetailsOfPath(const std::wstring& path) {
  FileDetails details;
  details.path = path;
  fillReached(details, pathFromWide(path), true);
  return details;
}

FileDetails seenFileDetails(const std::string& path, bool withIdentity) {
  FileDetails details;
  details.path = fromUtf8(path);
  details.kind = kFileKindPe;
  fillReached(details, path, withIdentity);
  return details;
}

FileDetails seenFileDetailsOf(int descriptor, const std::string& path) {
  FileDetails details;
  details.path = fromUtf8(path);
  details.kind = kFileKindPe;
  struct stat status {};
  if (::fstat(descriptor, &status) == 0) {
    details.accessedTime = status.st_atime;
    details.modifiedTime = status.st_mtime;
    details.size = status.st_size;
    // The mount the path lies under, while the path still leads to this file.
    if (pathLeadsTo(path, status.st_dev, status.st_ino)) details.partition.storageType = storageTypeOfMountedPath(path);
  }
  details.partition.totalSize = static_cast<int64_t>(getTotalSpaceFd(descriptor));
  (void)FileHashCache::instance().hashesOfOpened(descriptor, path, &details.hashes.sha1, &details.hashes.sha256,
                                                 &details.hashes.md5);
  return details;
}
