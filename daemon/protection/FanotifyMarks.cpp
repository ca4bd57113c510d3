// The fanotify guard's marks: which file systems it watches, how each is marked, and the ignore
// masks that quiet them while the guard is paused.
#include "protection/FanotifyAccessGuard.h"

#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

bool startsWithBytes(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What fanotify_mark is given for a point reached through a descriptor: the descriptor's own
// link, whose jump lands on the very file it holds without a name looked up on the way.
std::string descriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::vector<std::string> listWatchedMounts(const std::string& mountTable, const std::string& prefix) {
  std::vector<std::string> mounts;
  if (FILE* table = setmntent(mountTable.c_str(), "r")) {
    mntent entry{};
    char text[4096];
    while (getmntent_r(table, &entry, text, sizeof text) != nullptr) {
      const std::string type = entry.mnt_type;
      const std::string point = entry.mnt_dir;
      bool watched = false;
      for (const char* name : {"ext4", "ext3", "xfs", "btrfs"}) watched = watched || startsWithBytes(type, name);
      if (watched && point.compare(0, prefix.size(), prefix) == 0 &&
          std::find(mounts.begin(), mounts.end(), point) == mounts.end())
        mounts.push_back(point);
    }
    endmntent(table);
  }
  // A guard confined to some mounts never falls back on the machine's root: a filesystem mark
  // there would reach every process of the machine.
  if (mounts.empty() && prefix.empty()) mounts.push_back("/");
  return mounts;
}

int FanotifyAccessGuard::mark(unsigned flags, uint64_t mask, int dirFd, const char* path) {
  if (options_.markCall) return options_.markCall(fanotifyFd_, flags, mask, dirFd, path);
  return fanotify_mark(fanotifyFd_, flags, mask, dirFd, path);
}

unsigned FanotifyAccessGuard::markKind(const MarkedMount& mount) const {
  return mount.filesystem ? FAN_MARK_FILESYSTEM : FAN_MARK_MOUNT;
}

std::vector<std::string> FanotifyAccessGuard::markedMounts() {
  std::lock_guard lock(marksMutex_);
  std::vector<std::string> points;
  points.reserve(markedMounts_.size());
  for (const MarkedMount& mount : markedMounts_) points.push_back(mount.point);
  return points;
}

std::vector<std::string> FanotifyAccessGuard::mountMarkedMounts() {
  std::lock_guard lock(marksMutex_);
  std::vector<std::string> points;
  for (const MarkedMount& mount : markedMounts_)
    if (!mount.filesystem) points.push_back(mount.point);
  return points;
}

UniqueFd FanotifyAccessGuard::reachMountPoint(const MarkedMount& mount, bool placed) {
  // A user may mount a FUSE file system of their own over the point (of their own USB stick,
  // say) or over a folder on its way at any time: a name walked there would wait on their
  // server. The point is reached without entering such a mount and without following a link,
  // and a placed mark is acted on only while the point still leads to what it marks.
  PathCheck check = PathCheck::Failed;
  UniqueFd reached(openPathNoLinks(mount.point, &check));
  const char* why = reached.valid() ? nullptr : describePathCheck(check);
  struct statx facts {};
  // A point unmounted since the table was read leads to a folder of the file system below it,
  // which no mark of this one's may reach.
  if (reached.valid() && statx(reached.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &facts) == 0 &&
      (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    why = "no file system is mounted there now";
  if (why == nullptr && placed) {
    struct stat status {};
    const bool same = mount.filesystem ? fstat(reached.get(), &status) == 0 && status.st_dev == mount.device
                                       : mountIdOf(reached.get()) == mount.mountId;
    if (!same) why = "it leads to another file system now";
  }
  if (why == nullptr) return reached;
  marksLine("unreachable point", "ERROR", "Cannot reach %s for its mark: %s\n", cutLogText(mount.point).c_str(), why);
  errno = ENOENT;
  return UniqueFd();
}

int FanotifyAccessGuard::markAt(const MarkedMount& mount, unsigned flags, uint64_t mask) {
  const UniqueFd point = reachMountPoint(mount, true);
  if (!point.valid()) return -1;
  return mark(flags, mask, AT_FDCWD, descriptorLink(point.get()).c_str());
}

void FanotifyAccessGuard::quietMount(MarkedMount& mount) {
  if (mount.ignoring) return;
  // Without SURV_MODIFY the first write anywhere on the file system would wipe the mask.
  if (markAt(mount, FAN_MARK_ADD | markKind(mount) | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
             mount.mask) == 0) {
    mount.ignoring = true;
    return;
  }
  const int error = errno;
  if (!mount.ignoreRefused) {
    mount.ignoreRefused = true;
    marksLine("quiet refused", "ERROR",
              "Cannot quiet %s while the guard is stopped (%d), its events are allowed one by "
              "one\n",
              cutLogText(mount.point).c_str(), error);
  }
}

void FanotifyAccessGuard::unquietMount(MarkedMount& mount) {
  if (!mount.ignoring) return;
  mount.ignoring = false;
  if (markAt(mount, FAN_MARK_REMOVE | markKind(mount) | FAN_MARK_IGNORED_MASK, mount.mask) != 0)
    marksLine("unquiet refused", "ERROR", "Cannot unquiet %s (%d)\n", cutLogText(mount.point).c_str(), errno);
}

void FanotifyAccessGuard::marksLine(const char* kind, const char* level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (changeRefresh_) {
    mountChangeLines_.writeList(kind, level, format, arguments);
  } else {
    const std::string message = formatLogMessage(format, arguments);
    std::fprintf(stderr, "%s | %s | %s", logTimestamp(), level, message.c_str());
  }
  va_end(arguments);
}

void FanotifyAccessGuard::refreshFanotifyMarks(bool changed) {
  const std::vector<std::string> current = listWatchedMounts(options_.mountTable, mountPrefix_);
  std::lock_guard lock(marksMutex_);
  // Each change is followed, however fast they come; what is said of them is bounded, so
  // that nobody's mounts and unmounts grow the log out of proportion.
  changeRefresh_ = changed;
  struct Cleared {
    bool& flag;
    ~Cleared() { flag = false; }
  } cleared{changeRefresh_};
  auto listed = [this](const std::string& point) {
    return std::any_of(markedMounts_.begin(), markedMounts_.end(),
                       [&point](const MarkedMount& mount) { return mount.point == point; });
  };
  std::vector<std::string> fresh;
  for (const std::string& mount : current)
    if (!listed(mount)) {
      marksLine("new mount point", "INFO ", "New mount point: %s\n", cutLogText(mount).c_str());
      fresh.push_back(mount);
    }
  // A mount that left the table took its mount mark with it, and a file system mounted nowhere
  // any more took its filesystem mark; removing either by path would hit what is visible there
  // now, so it only leaves the list. A file system still mounted elsewhere stays watched.
  markedMounts_.erase(std::remove_if(markedMounts_.begin(), markedMounts_.end(),
                                     [&current](const MarkedMount& mount) {
                                       return std::find(current.begin(), current.end(), mount.point) == current.end();
                                     }),
                      markedMounts_.end());
  for (const std::string& mount : fresh) placeMark(mount);
}

void FanotifyAccessGuard::placeMark(const std::string& point) {
  const std::string shown = cutLogText(point);
  marksLine("marking", "INFO ", "Marking %s\n", shown.c_str());
  MarkedMount mount;
  mount.point = point;
  const UniqueFd reached = reachMountPoint(mount, false);
  struct stat status {};
  if (!reached.valid() || fstat(reached.get(), &status) != 0) {
    marksLine("marked", "INFO ", "Marked: %s -1,%d\n", shown.c_str(), ENOENT);
    return;
  }
  mount.device = status.st_dev;
  mount.mountId = mountIdOf(reached.get());
  const std::string at = descriptorLink(reached.get());
  uint64_t mask = markMask_;
  // A filesystem mark first, then the mount alone where the kernel refuses that.
  auto place = [&](uint64_t wanted, bool& filesystem, int& error) {
    filesystem = filesystemMarks_;
    if (filesystem && mark(FAN_MARK_ADD | FAN_MARK_FILESYSTEM, wanted, AT_FDCWD, at.c_str()) == 0) return 0;
    const int refused = errno;
    const bool fallback = filesystem;
    filesystem = false;
    if (mark(FAN_MARK_ADD | FAN_MARK_MOUNT, wanted, AT_FDCWD, at.c_str()) == 0) {
      if (fallback)
        marksLine("filesystem mark refused", "ERROR",
                  "Filesystem mark refused on %s (%d), only this mount is marked: opens "
                  "through its other mounts and other mount namespaces are not vetted\n",
                  shown.c_str(), refused);
      return 0;
    }
    error = errno;
    return -1;
  };
  int error = 0;
  int result = place(mask, mount.filesystem, error);
  if (result != 0 && error == EINVAL && permissionEvents_) {
    // The file system refuses permission events: it is watched without blocking.
    marksLine("permission events refused", "ERROR", "Permission events refused on %s, the guard only detects there\n",
              shown.c_str());
    mask = FAN_OPEN | FAN_CLOSE_WRITE;
    error = 0;
    result = place(mask, mount.filesystem, error);
  }
  mount.mask = mask;
  // The previous worker of an adopted group may have left the mark quiet: it is lifted, for
  // the opens are held now whatever the flag says.
  if (result == 0 && adopted_)
    mark(FAN_MARK_REMOVE | markKind(mount) | FAN_MARK_IGNORED_MASK, mask, AT_FDCWD, at.c_str());
  if (result == 0) markedMounts_.push_back(mount);
  marksLine("marked", "INFO ", "Marked: %s %d,%d\n", shown.c_str(), result, error);
  // start and stop change the flag under marksMutex_, so it cannot change before the mask is
  // in place. Held opens come first: release quiets the marks if the guard stays stopped.
  if (result == 0 && paused() && !heldOver_.load()) quietMount(markedMounts_.back());
}

void FanotifyAccessGuard::removeMarks() {
  // Marks go one at a time: a flush of the group would also take the marks of mounts that are
  // still listed. One filesystem mark serves every mount of its file system, so it goes once.
  std::lock_guard lock(marksMutex_);
  std::set<dev_t> removedFilesystems;
  for (MarkedMount& mount : markedMounts_) {
    const char* point = mount.point.c_str();
    std::fprintf(stderr, "%s | INFO  | Flushed %s\n", logTimestamp(), point);
    if (mount.filesystem && !removedFilesystems.insert(mount.device).second) {
      std::fprintf(stderr, "%s | INFO  | Flushed: %s 0,0\n", logTimestamp(), point);
      continue;
    }
    const int result = markAt(mount, FAN_MARK_REMOVE | markKind(mount), mount.mask);
    const int error = result == 0 ? 0 : errno;
    std::fprintf(stderr, "%s | INFO  | Flushed: %s %d,%d\n", logTimestamp(), point, result, error);
    // The ignore mask alone would keep the mark alive; it goes second so that no event is
    // raised in between with nobody left to answer it.
    unquietMount(mount);
  }
  markedMounts_.clear();
}
