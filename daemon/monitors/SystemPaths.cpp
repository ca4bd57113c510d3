/*
 * Reaches and opens system files with root's rights, following links, and reports why a name could
 * not be reached. Opening goes through the descriptor already reached, so a path replaced in the
 * meantime does not change which file is opened.
 */
#include "monitors/SystemPaths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

ReachedName reachSystemPath(const std::string& path, MountServer* server) {
  return reachAsAccount(path, AccountRights::root(), LinksFollowed::Any, server);
}

ReachedName reachSystemMember(int folder, const std::string& name, MountServer* server) {
  return reachMemberAsAccount(folder, name, AccountRights::root(), LinksFollowed::Any, server);
}

int openSystemFolder(const std::string& path, NamedPath* why, MountServer* server) {
  const ReachedName reached = reachSystemPath(path, server);
  NamedPath check = reached.check;
  int fd = -1;
  // Something other than a folder is reported as Missing, so callers need no separate case for it.
  if (check == NamedPath::Reached && !S_ISDIR(reached.status.st_mode)) check = NamedPath::Missing;
  if (check == NamedPath::Reached) {
    fd = reopenDescriptor(reached.fd.get(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) check = namedPathOfErrno(errno);
  }
  if (why != nullptr) *why = check;
  return fd;
}

int openReachedRegularFile(const ReachedName& reached) { return openReachedForReading(reached, AccountRights::root()); }

std::string userServedReason(const MountServer* server) {
  // Without a server, or with one not marked as user-served, only the general text can be given.
  if (server != nullptr && server->userServed) return "it is on " + server->describe();
  return "it is on a FUSE file system that a user serves";
}
