#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "foundation/UserServedMounts.h"

// A walk of a folder tree by descriptor: each level is opened relative to its parent without
// following a link or entering a mount a user serves, and each entry is looked at relative to
// its folder, so neither the depth
// nor the length of the paths is limited and a folder swapped for a link during the walk is
// never entered through it. Only a bounded number of folders is held open at once: deeper
// down, a folder gives up its descriptor while its subfolder is walked and takes it back
// through the subfolder's ".." (checked to be the same folder) afterwards.
class DirectoryWalk {
 public:
  struct Visitor {
    // Asked before each entry; true ends the walk.
    std::function<bool()> stopped;
    // A folder about to be entered, with its status; false leaves it out. Every entered
    // folder is left through `leave`.
    std::function<bool(const std::string& path, const struct stat& status)> enter;
    std::function<void()> leave;
    // A regular file: its whole path, its folder's descriptor, its name there and its status
    // (not followed). The descriptor is valid during the call only.
    std::function<void(const std::string& path, int folder, const std::string& name, const struct stat& status)> file;
    // An entry that is a symbolic link, by its whole path; the caller decides what it
    // stands for. Other kinds of entries (devices, sockets, pipes) are passed over.
    std::function<void(const std::string& path)> link;
    // An entry on which a FUSE file system a user serves is mounted: never looked at, opened
    // or entered (see UserServedMounts.h), only named here with who serves it.
    std::function<void(const std::string& path, const MountServer& server)> userServed;
  };

  // Folders held open at once by one walk.
  static constexpr int kOpenFolders = 16;

  // Walks the folder open at `folder` (a descriptor the walk takes over, opened for reading),
  // whose whole path is `path` and status `status`.
  static void walk(int folder, const std::string& path, const struct stat& status, const Visitor& visitor);
};
