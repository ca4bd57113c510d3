#pragma once

// A FUSE file system that a user other than root mounted is served by a program of that user's.
// Every request to it waits until that program answers, and once the program has read the
// request not even SIGKILL ends the wait: the asking thread sits in the kernel, and its process
// lives on with every descriptor it holds (for the worker, the guard's group and every open it
// holds). Where /etc/fuse.conf has "user_allow_other", root may enter such a mount made with
// "allow_other". The daemon never does: nothing it runs looks a name up, opens, stats, lists or
// reads anything there, whatever /etc/fuse.conf says; FUSE file systems root mounted are read
// as any other.
//
// These helpers tell such mounts apart without asking them anything: a descriptor's mount is
// taken from the kernel's cached facts (statx with AT_STATX_DONT_SYNC, which a FUSE file system
// answers without its server) and looked up in this process's mount table, which is read again
// whenever the kernel says it changed (mount ids are handed out again at once after an unmount).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Who serves a mount.
struct MountServer {
  bool userServed = false;  // a FUSE file system a user other than root mounted, or not known here
  uid_t user = 0;           // that user, where the mount names one
  bool known = false;       // the mount is in the table looked at

  // "a FUSE file system user 65534 serves", or why the mount is taken for one.
  std::string describe() const;
};

// The id of the mount the descriptor lies on, as /proc/self/mountinfo numbers mounts; -1 when
// the kernel does not say.
int mountIdOf(int fd);

// Who serves the mount with this id. A mount missing from this process's table is looked for
// in the table of process `owner` (a program of a process in a mount namespace of its own),
// when given; one found in neither is taken for user-served, since nothing says it is not.
MountServer serverOfMount(int mountId, pid_t owner = 0);

// Whether the descriptor lies on a mount a user serves, as serverOfMount says; a mount found in
// neither table is then told by its file system's device, in either table: a file system no
// table shows at all (a memfd's, or one detached from every mount table) is a user-served one
// only where the kernel's FUSE control file system (/sys/fs/fuse/connections) is mounted and
// lists it, since where it is not mounted nothing tells the two apart.
MountServer serverOfDescriptor(int fd, pid_t owner = 0);

// What looking at a folder's member found.
enum class EntryLook {
  Looked,      // its status was taken
  UserServed,  // a mount a user serves stands on it: nothing of it was asked
  Failed,      // errno says why
};

// Looks at a member of a folder without following it, the way fstatat(AT_SYMLINK_NOFOLLOW)
// does, but without ever asking a user's FUSE server: the member's mount is taken from cached
// facts first, and the status is taken only where no such mount stands on it. The folder must
// not lie on such a mount itself (every walk checks that as it enters a folder). `server`,
// when given, receives who serves the mount a member is refused for.
EntryLook lookAtEntry(int folder, const char* name, struct stat& status, MountServer* server = nullptr);

// Opens a member of a folder with `flags` (O_NOFOLLOW is always added; O_PATH, O_RDONLY,
// O_DIRECTORY... as the caller needs), crossing into a mount that stands on the member only
// when no user serves it. The member is first reached with O_PATH and its mount checked, and
// only that very file is then opened, so a mount made on the name in between is never entered.
// -1 with errno set; errno EXDEV (and *server filled, when given) for a user-served mount.
// *crossed, when given, says whether the member may be a mount's root (another mount than the
// folder's).
int openEntryAvoidingUserMounts(int folder, const char* name, int flags, MountServer* server = nullptr,
                                bool* crossed = nullptr);

// Opens an absolute path with `flags` without following any symbolic link (RESOLVE_NO_SYMLINKS
// where the kernel has openat2, else O_NOFOLLOW per component) and without looking anything up
// on a mount a user serves: the stretches between the mount points the table shows are opened in
// one call each that may not cross onto any mount (RESOLVE_NO_XDEV), and each crossing is
// stepped over on its own and checked, so a mount made on the way since the table was read is
// found, not entered. -1 with errno set: EXDEV (and *server, when given) for a user-served
// mount, ELOOP for a link on the way.
int openPathAvoidingUserMounts(const std::string& path, int flags, MountServer* server = nullptr);

// Reopens a descriptor (an O_PATH one, say) with `flags`, as the very file it names: never by a
// name looked up again. -1 with errno set.
int reopenDescriptor(int fd, int flags);

// One line of /proc/<pid>/mountinfo, read for the facts above: false for a line that is not one.
struct MountInfoLine {
  int id = -1;
  dev_t device = 0;
  std::string type;
  MountServer server;
};
bool parseMountInfoLine(std::string_view line, MountInfoLine& parsed);
