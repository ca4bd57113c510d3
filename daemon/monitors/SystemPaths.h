#pragma once

// The monitors read what the system's own files name: their fixed folders, the files of the
// autostart locations and the paths those name, the anacron table's commands, the commands of
// root's crontab and the unit files root owns. Links are followed there as the kernel follows
// them, but nothing is ever looked up, opened, looked at or read on a FUSE file system a user
// serves (see foundation/UserServedMounts.h): a thread that asks one waits until that user's
// program answers, through SIGKILL. What such a mount holds gets the facts of a file that
// cannot be read.

#include <string>

#include "foundation/AccountPath.h"
#include "foundation/UserServedMounts.h"

// Reaches a system path (under the system root) from "/", one component at a time, following
// links (at most 40 of them) and crossing onto a mount only where no user serves it: an O_PATH
// descriptor of the very file and its status, or why not. NamedPath::UserServed for a
// user-served mount on the way, with *server (when given) saying whose it is where that is
// known. Nothing is opened for reading, so no device or FIFO is ever opened.
ReachedName reachSystemPath(const std::string& path, MountServer* server = nullptr);
// The same for a member of a folder already reached so; a link's relative text is taken from
// that folder.
ReachedName reachSystemMember(int folder, const std::string& name, MountServer* server = nullptr);

// Opens a folder reached so for listing: the descriptor, or -1 with *why (and *server) saying
// why not.
int openSystemFolder(const std::string& path, NamedPath* why = nullptr, MountServer* server = nullptr);

// Reopens the regular file a reached descriptor holds for reading, never by its name: -1 for
// anything but a regular file.
int openReachedRegularFile(const ReachedName& reached);

// Why something was left out, for a log line: "it is on a FUSE file system that user 65534
// serves" (no user where the mount that stopped the way is not known).
std::string userServedReason(const MountServer* server);
