#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "foundation/FileIdentity.h"
#include "foundation/UniqueFd.h"

// What reaching a file found. Only Reached lets an action go on.
enum class PathCheck {
  Reached,            // the name exists, no link on the way, and it is the expected file
  Missing,            // a component or the file itself does not exist (any more)
  LinkOnTheWay,       // a symbolic link stands where a folder was expected, or is the file
  NotTheScannedFile,  // the name now names another file than the one that was scanned
  UserServed,         // the way leads onto a FUSE file system a user serves, which is never entered
  Failed,             // anything else (permissions, not a folder, a relative path...)
};

// A file reached for an action taken by a privileged process on a name that users control.
// The folder is opened from "/" without ever following a symbolic link (openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it, else O_NOFOLLOW per component), so the length of
// the path is no limit, and without ever entering a FUSE file system a user serves (each mount
// crossing is stepped over on its own and checked; see UserServedMounts.h). Right before each
// action the name is checked (its status, without following it) to still name the device and
// inode that the scan recorded, and
// the action is then made relative to the folder's descriptor: a folder swapped for a link, or
// a file renamed over the name after the scan, is never acted on.
class VerifiedPath {
 public:
  // Resolves the folder of an absolute path; the file itself is looked at only by the checks.
  static VerifiedPath resolve(const std::string& path);

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The folder's descriptor (O_PATH); -1 when it could not be reached.
  int directory() const { return directory_.get(); }
  // How reaching the folder went: Reached, or why it failed.
  PathCheck folderState() const { return folder_; }

  // The name's status, without following it; Reached only for the expected file. An unknown
  // identity accepts whatever is there that is not a link (a path an administrator named
  // without any scan behind it).
  PathCheck check(const FileIdentity& expected, struct stat* status = nullptr) const;
  // unlinkat relative to the folder, after check.
  PathCheck unlink(const FileIdentity& expected) const;
  // Opens the file for reading without following a link (non-blocking, so a FIFO cannot
  // hang the caller) and checks the open file, not the name, against the identity: the
  // bytes read are those of the scanned file.
  PathCheck openForReading(const FileIdentity& expected, UniqueFd& file, struct stat* status = nullptr) const;
  // renameat from this folder to another folder's descriptor, after check.
  PathCheck renameTo(const FileIdentity& expected, int targetDirectory, const std::string& targetName) const;
  // A path through which a program that only takes names (the archive helper) reaches this
  // very file: the folder's descriptor under /proc plus the name. Valid while this object
  // lives; empty when the folder was not reached.
  std::string descriptorPath() const;

 private:
  std::string path_;
  std::string name_;
  UniqueFd directory_;
  PathCheck folder_ = PathCheck::Failed;
};

// Text for a check's outcome, for log lines.
const char* describePathCheck(PathCheck check);
// The one ERROR line of an action refused because the name no longer leads to the scanned
// file: names the path and why. Nothing for Reached and Missing. A user who swaps a folder of
// their own under a flood of their detected files decides how many of these come, so the line
// is charged to `user` (UserLines.h: at once when alone, else once a second per reason with the
// count held back, the path cut); a line root asked for (kRootAsked) names the whole path each
// time.
void logRefusedAction(const std::string& path, PathCheck check, int32_t user);

// Opens an absolute folder without following any link on the way or entering a mount a user
// serves, whatever the path's length: the descriptor, or -1 with *check set to why not. flags adds to
// O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC (O_PATH for a folder only acted in, O_RDONLY for one to be listed).
int openFolderNoLinks(const std::string& path, int flags, PathCheck* check);
// Opens an absolute path to a regular file for reading the same way, with the final component
// not followed either, and checks the open file against the identity when it is known: the
// descriptor or -1 (*check why).
int openFileNoLinks(const std::string& path, const FileIdentity& expected, PathCheck* check);
// Reaches an absolute path the same way, the last component not followed either, without
// opening it: an O_PATH descriptor of whatever stands there, or -1 (*check why, when given).
int openPathNoLinks(const std::string& path, PathCheck* check);

// What a path names as stat(2) and open(2) see it, links followed (one component at a time, see
// resolvedPath), but without looking anything up on a mount a user serves: an O_PATH descriptor,
// or -1 with *check (when given) why; UserServed when the way, a link's target included, leads
// onto such a mount. For names the daemon is handed with no walk behind them.
int openPathFollowingLinks(const std::string& path, PathCheck* check);
// The status of what it reaches, as stat(2) gives it; false where it reaches nothing.
bool statFollowingLinks(const std::string& path, struct stat& status);
// What it reaches, opened for reading (non-blocking) where it is a regular file; anything else fails
// (Failed) without being opened, so no device is opened for the side effects its opening has and
// no FIFO is waited on. -1 with *check (when given) why; the status, when asked for, is the open
// file's.
int openRegularFollowingLinks(const std::string& path, struct stat* status = nullptr, PathCheck* check = nullptr);

// Whether an absolute path leads, in this process's view and without any link on the way, to
// the file with this device and inode, found without ever asking a FUSE file system a user
// serves: first through the names the kernel holds cached alone (openat2 with RESOLVE_CACHED,
// which asks no file system anything), then, where the cache does not hold the whole way, as
// openPathNoLinks reaches it. Cheap where the path names a file someone holds open (its folders
// are all cached then): a lookup and a cached status.
bool pathLeadsTo(const std::string& path, dev_t device, ino_t inode);
// Whether anything stands at an absolute path, links followed as stat follows them, found without
// ever asking a FUSE file system a user serves: through the kernel's caches alone where they hold
// the whole way, else as openPathFollowingLinks reaches it. A path whose way leads onto such a
// mount is taken for one that leads nowhere.
bool pathReachable(const std::string& path);
