#include "service/DataDirectorySpace.h"

#include <sys/statvfs.h>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"

bool folderIsFull(const std::string& folder) {
  struct statvfs info {};
  if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return false;
  const unsigned long long free = static_cast<unsigned long long>(info.f_frsize) * info.f_bfree;
  // File systems without an inode count report none in total: only bytes decide there.
  return free < kDataDirectoryFullBelowBytes || (info.f_files != 0 && info.f_ffree == 0);
}

bool dataDirectoryIsFull() { return folderIsFull(wideToNarrow(dataDirectory)); }
