#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/UniqueFd.h"

struct MountServer;

// Whose rights a path is reached with: the account whose file named it (a crontab, a file in a
// home, a unit file a user owns). The root daemon reads such a path only where that account
// could read it itself, so a user can never make it read, hash or report a file on their behalf
// that they could not read.
struct AccountRights {
  uid_t uid = 0;
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups

  static AccountRights root() { return {}; }
  // The account's primary and supplementary groups from the account database; an id the
  // database does not know has no group and gets only what the "other" bits allow.
  static AccountRights ofUser(uid_t uid);

  bool isRoot() const { return uid == 0; }
  // What the mode bits allow this account (4 read, 2 write, 1 search or execute): the owner
  // class when it owns the file, else the group class for one of its groups, else the other
  // class. Root may do anything.
  bool may(const struct stat& status, unsigned what) const;
};

// How reaching a named path went. Only Reached lets the caller go on.
enum class NamedPath {
  Reached,
  Missing,       // a component does not exist
  ForeignLink,   // a symbolic link that root did not make stands on the way
  NotPermitted,  // a folder on the way the account can't search, or a file it can't read
  NotRegular,    // the name is a folder, device node, FIFO or socket where a file was wanted
  UserServed,    // the way leads onto a FUSE file system a user serves, which is never entered
  Failed,        // anything else (a relative path, too many links, an open that failed)
};

// What the kernel answered one account about searching folders, kept for a walk that meets the
// same folders again and again (every member of a folder, every path the lines of a file name):
// each answer takes a thread of its own (see reachAsAccount), and a user can make a walk ask for
// as many names as they like. A folder is known by its device, inode and change time, so one
// whose mode, owner or ACL changed since is asked about again. The answers are for the rights
// they were first asked with; any other rights are asked about each time. At most kMaxFolders
// answers are kept, past them the kernel is asked each time. For one thread at a time.
class SearchAnswers {
 public:
  static constexpr size_t kMaxFolders = 4096;

  // Whether the account may search the folder: by its mode bits, then by the kernel's answer.
  bool maySearch(const AccountRights& rights, int folder, const struct stat& status);
  // How many times the kernel itself was asked.
  size_t asked() const { return asked_; }

 private:
  using Folder = std::tuple<dev_t, ino_t, time_t, long>;
  bool bound_ = false;
  AccountRights rights_;
  std::map<Folder, bool> answers_;
  size_t asked_ = 0;
};

// A name reached without opening it: an O_PATH descriptor of the very file and its status.
struct ReachedName {
  UniqueFd fd;
  struct stat status {};
  NamedPath check = NamedPath::Failed;
};

// Reaches an absolute path (under the system root) with the account's rights. Each component is
// opened with O_PATH|O_NOFOLLOW relative to the folder before it, and every folder on the way
// must be searchable by the account: by its mode bits, and then by the kernel's own answer to
// the account (asked in a thread of its own that takes the account's user, group and
// supplementary groups as file-system identity), so ACL entries that deny it count, while
// entries that grant more than the mode bits do not. The kernel never follows a link: a link
// root made (such as /bin -> usr/bin) is resolved by its text under the same checks, at most 40
// of them, as no user can make or change one; a link anybody else made ends the walk, even one
// to a file its owner could read. The last component is reached the same way; nothing is opened for reading
// and no device or FIFO is opened at all. Nothing is looked up on a FUSE file system a user serves
// either (see UserServedMounts.h): such a mount on the way ends the walk (UserServed), and
// *server, when given, says whose it is.
// What the system's own files name (its fixed folders, root's crontab) is reached with root's
// rights and `links` Any: every link is then followed, as the kernel follows it.
// A path of PATH_MAX bytes or more, which the kernel would refuse, and one whose walk takes more
// than kMaxReachedComponents components (those of the links' texts included), which no program
// is started from but a user can write on one line, are not walked (Failed).
// `answers`, when given, keeps the kernel's answers on the folders for the next names.
enum class LinksFollowed { RootsOnly, Any };
constexpr size_t kMaxReachedComponents = 256;
ReachedName reachAsAccount(const std::string& path, const AccountRights& rights,
                           LinksFollowed links = LinksFollowed::RootsOnly, MountServer* server = nullptr,
                           SearchAnswers* answers = nullptr);
// A member of a folder already reached (a folder walk), by the same rules; the member's own
// link is not followed unless the rules follow it.
ReachedName reachMemberAsAccount(int folder, const std::string& name, const AccountRights& rights,
                                 LinksFollowed links = LinksFollowed::RootsOnly, MountServer* server = nullptr,
                                 SearchAnswers* answers = nullptr);

// How an errno from reaching or opening a name reads as a NamedPath.
NamedPath namedPathOfErrno(int error);

// Opens the reached name for reading when it is a regular file the account may read, by the
// same two checks: through its own descriptor, with the account's identity, so no name is
// looked up again and nothing but that regular file is ever opened. -1 otherwise, with *why
// saying so when given.
int openReachedForReading(const ReachedName& reached, const AccountRights& rights, NamedPath* why = nullptr);

// Both steps: the descriptor for reading the regular file the path names, or -1 (*why says
// why). The status, when asked for, is the open file's.
int openAsAccount(const std::string& path, const AccountRights& rights, struct stat* status = nullptr,
                  NamedPath* why = nullptr);
