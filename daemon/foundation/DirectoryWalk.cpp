#include "foundation/DirectoryWalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"

namespace {

struct Listed {
  std::string name;
  unsigned char type;
};

// The folder's entries but "." and "..", read at once: the folder's descriptor may be given up
// while a subfolder is walked, and a listing stream cannot outlive it.
std::vector<Listed> listFolder(int folder) {
  std::vector<Listed> entries;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return entries;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return entries;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(Listed{entry->d_name, entry->d_type});
  }
  ::closedir(dir);
  return entries;
}

bool sameFolder(int fd, const struct stat& expected) {
  struct stat status {};
  return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == expected.st_dev &&
         status.st_ino == expected.st_ino;
}

// Takes the folder back after one of its subfolders was walked: through the subfolder's "..",
// else by its path (no link followed); either way it must still be the folder that was listed.
UniqueFd reopenFolder(int child, const std::string& path, const struct stat& expected) {
  if (child >= 0) {
    UniqueFd parent(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sameFolder(parent.get(), expected)) return parent;
  }
  UniqueFd again(openFolderNoLinks(path, O_RDONLY, nullptr));
  if (sameFolder(again.get(), expected)) return again;
  return UniqueFd();
}

class Walker {
 public:
  explicit Walker(const DirectoryWalk::Visitor& visitor) : visitor_(visitor) {}

  // Walks the folder and hands its descriptor back (-1 when it was lost), so that the caller
  // can take its own folder back through "..".
  UniqueFd walkFolder(UniqueFd folder, const std::string& path, const struct stat& status) {
    const std::vector<Listed> entries = listFolder(folder.get());
    const std::string prefix = path == "/" ? std::string("/") : path + "/";
    for (const Listed& entry : entries) {
      if (visitor_.stopped && visitor_.stopped()) break;
      const std::string child = prefix + entry.name;
      if (entry.type == DT_LNK) {
        if (visitor_.link) visitor_.link(child);
        continue;
      }
      if (entry.type != DT_REG && entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
      struct stat childStatus {};
      MountServer server;
      const EntryLook look = lookAtEntry(folder.get(), entry.name.c_str(), childStatus, &server);
      if (look == EntryLook::UserServed) {
        if (visitor_.userServed) visitor_.userServed(child, server);
        continue;
      }
      if (look != EntryLook::Looked) continue;
      if (S_ISLNK(childStatus.st_mode)) {
        if (visitor_.link) visitor_.link(child);
      } else if (S_ISREG(childStatus.st_mode)) {
        if (visitor_.file) visitor_.file(child, folder.get(), entry.name, childStatus);
      } else if (S_ISDIR(childStatus.st_mode)) {
        // A mount made on the folder since it was looked at is checked again as it is entered.
        UniqueFd sub(openEntryAvoidingUserMounts(folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY, &server));
        if (!sub.valid() && errno == EXDEV) {
          if (visitor_.userServed) visitor_.userServed(child, server);
          continue;
        }
        if (!sameFolder(sub.get(), childStatus)) continue;
        if (visitor_.enter && !visitor_.enter(child, childStatus)) continue;
        const bool giveUp = open_ >= DirectoryWalk::kOpenFolders;
        if (giveUp) {
          folder.reset();
          --open_;
        }
        ++open_;
        UniqueFd back = walkFolder(std::move(sub), child, childStatus);
        if (visitor_.leave) visitor_.leave();
        if (giveUp) {
          folder = reopenFolder(back.get(), path, status);
          if (folder.valid()) ++open_;
        }
        if (back.valid()) --open_;
        back.reset();
        if (!folder.valid()) {
          logLine("ERROR", "Walk of %s ended: the folder was moved while it was walked\n", path.c_str());
          break;
        }
      }
    }
    if (!folder.valid()) return UniqueFd();
    return folder;
  }

 private:
  const DirectoryWalk::Visitor& visitor_;
  int open_ = 1;
};

}  // namespace

void DirectoryWalk::walk(int folder, const std::string& path, const struct stat& status, const Visitor& visitor) {
  UniqueFd owned(folder);
  if (!owned.valid()) return;
  Walker walker(visitor);
  walker.walkFolder(std::move(owned), path, status);
}
