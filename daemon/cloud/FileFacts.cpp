#include "cloud/FileFacts.h"

#include <sys/stat.h>

#include "foundation/FileHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"

namespace {

void fillCommon(FileDetails& details, const std::string& path) {
  int64_t accessed = 0;
  int64_t modified = 0;
  if (getFileTimes(path, accessed, modified)) {
    details.accessedTime = accessed;
    details.modifiedTime = modified;
  }
  details.size = getFileSize(path);
  details.partition.storageType = getPathStorageType(path);
  details.partition.totalSize = static_cast<int64_t>(getTotalSpace(path));
}

}  // namespace

FileDetails fileDetailsOfPath(const std::wstring& path) {
  FileDetails details;
  details.path = path;
  const std::string narrow = pathFromWide(path);
  fillCommon(details, narrow);
  // A missing or unreadable file leaves the hashes empty.
  (void)FileHashCache::instance().hashesOfWide(path, &details.hashes.sha1, &details.hashes.sha256, &details.hashes.md5,
                                               nullptr, nullptr);
  std::string identity;
  if (getFileIdentity(narrow, identity)) details.fileIdentity = identity;
  return details;
}

FileDetails seenFileDetails(const std::string& path, bool withIdentity) {
  FileDetails details;
  details.path = fromUtf8(path);
  details.kind = kFileKindPe;
  fillCommon(details, path);
  (void)FileHashCache::instance().hashesOf(path, &details.hashes.sha1, &details.hashes.sha256, &details.hashes.md5,
                                           nullptr, nullptr);
  if (withIdentity) {
    std::string identity;
    if (getFileIdentity(path, identity)) details.fileIdentity = identity;
  }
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
  }
  details.partition.storageType = getPathStorageType(path);
  details.partition.totalSize = static_cast<int64_t>(getTotalSpaceFd(descriptor));
  (void)FileHashCache::instance().hashesOfOpened(descriptor, path, &details.hashes.sha1, &details.hashes.sha256,
                                                 &details.hashes.md5);
  return details;
}
