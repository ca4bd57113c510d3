// holdfs: a read-only FUSE mirror of a folder whose requests from chosen users wait until the
// test releases them; the end-to-end tests' stand-in for a user's file system that never answers.
//
//   holdfs --source=DIR --release-fd=N --log-fd=N [--hold-uid=UID]... MOUNTPOINT
//
// Regular files (with their modes, so a program copied there runs from the mount), folders and
// symbolic links are mirrored; writes fail with EROFS. Every request whose caller's uid is among
// the --hold-uid values (0 when none is given) waits, on its own thread, until the release
// descriptor (a pipe or a socket) turns readable: a byte came, or its other end was closed (the
// test died). Each held request first appends one line to the log descriptor:
//   <operation> <uid> <pid> <path>\n
// Requests of other users are answered at once, meanwhile, by the other threads of the loop.
//
// The kernel is told to cache nothing (names, attributes, negative look-ups), so each access
// of the mount is a request the server sees; only what the kernel never asks (an O_PATH open of
// the mount's root, for one) passes unheld.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

int sourceFd = -1;
int releaseFd = -1;
int logFd = -1;
std::set<uid_t> heldUids;

// Paths from the kernel start with "/"; the mirror resolves them below the source folder's
// descriptor ("." for the root), without following a link at their end.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

void hold(const char* operation, const char* path) {
  const fuse_context* caller = fuse_get_context();
  if (heldUids.count(caller->uid) == 0) return;
  // One write per line: O_APPEND keeps the lines of concurrent threads whole.
  const std::string line = std::string(operation) + " " + std::to_string(caller->uid) + " " +
                           std::to_string(caller->pid) + " " + path + "\n";
  if (write(logFd, line.data(), line.size()) < 0) std::perror("holdfs: log");
  // Nobody reads it, so once readable (a byte, or end of file) it stays so for every thread.
  pollfd release{releaseFd, POLLIN, 0};
  while (poll(&release, 1, -1) < 0 && errno == EINTR) {
  }
}

int fail() { return -errno; }

void* init(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info* file) {
  hold("getattr", path);
  const int result = file != nullptr ? fstat(static_cast<int>(file->fh), st)
                                     : fstatat(sourceFd, relative(path), st, AT_SYMLINK_NOFOLLOW);
  return result == 0 ? 0 : fail();
}

int readlink(const char* path, char* buffer, size_t size) {
  hold("readlink", path);
  if (size == 0) return -EINVAL;
  const ssize_t got = readlinkat(sourceFd, relative(path), buffer, size - 1);
  if (got < 0) return fail();
  buffer[got] = '\0';
  return 0;
}

int open(const char* path, fuse_file_info* file) {
  hold("open", path);
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = openat(sourceFd, relative(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  hold("read", path);
  const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
  return got < 0 ? fail() : static_cast<int>(got);
}

int statfs(const char* path, struct statvfs* st) {
  hold("statfs", path);
  return fstatvfs(sourceFd, st) == 0 ? 0 : fail();
}

int flush(const char* path, fuse_file_info*) {
  hold("flush", path);
  return 0;
}

// Nobody waits for a release: the kernel sends it on its own after the last close.
int release(const char*, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int getxattr(const char* path, const char*, char*, size_t) {
  hold("getxattr", path);
  return -ENODATA;
}

int listxattr(const char* path, char*, size_t) {
  hold("listxattr", path);
  return 0;
}

int opendir(const char* path, fuse_file_info*) {
  hold("opendir", path);
  struct stat st;
  if (fstatat(sourceFd, relative(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  hold("readdir", path);
  const int fd = openat(sourceFd, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  // The whole folder in one reply (offset 0): the test's folders are small.
  while (const dirent* entry = ::readdir(folder))
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  closedir(folder);
  return 0;
}

bool numberAfter(std::string_view argument, std::string_view prefix, long* value) {
  if (argument.substr(0, prefix.size()) != prefix) return false;
  const std::string digits(argument.substr(prefix.size()));
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(digits.c_str(), &end, 10);
  return !digits.empty() && *end == '\0' && errno == 0 && *value >= 0;
}

int usage() {
  std::fprintf(stderr, "usage: holdfs --source=DIR --release-fd=N --log-fd=N [--hold-uid=UID]... MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, mountPoint;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    long value = 0;
    if (argument.substr(0, 9) == "--source=") {
      source = argument.substr(9);
    } else if (numberAfter(argument, "--release-fd=", &value)) {
      releaseFd = static_cast<int>(value);
    } else if (numberAfter(argument, "--log-fd=", &value)) {
      logFd = static_cast<int>(value);
    } else if (numberAfter(argument, "--hold-uid=", &value)) {
      heldUids.insert(static_cast<uid_t>(value));
    } else if (mountPoint.empty() && !argument.starts_with("-")) {
      mountPoint = argument;
    } else {
      return usage();
    }
  }
  if (source.empty() || mountPoint.empty() || releaseFd < 0 || logFd < 0) return usage();
  if (heldUids.empty()) heldUids.insert(0);
  // A descriptor the test gave that is not open would make every held request pass at once.
  if (fcntl(releaseFd, F_GETFD) < 0 || fcntl(logFd, F_SETFL, O_APPEND) < 0) {
    std::perror("holdfs: the release or log descriptor");
    return 2;
  }
  fcntl(releaseFd, F_SETFD, FD_CLOEXEC);
  fcntl(logFd, F_SETFD, FD_CLOEXEC);
  sourceFd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sourceFd < 0) {
    std::perror(("holdfs: " + source).c_str());
    return 1;
  }

  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readlink = readlink;
  operations.open = open;
  operations.read = read;
  operations.statfs = statfs;
  operations.flush = flush;
  operations.release = release;
  operations.getxattr = getxattr;
  operations.listxattr = listxattr;
  operations.opendir = opendir;
  operations.readdir = readdir;

  // allow_other lets root (and everyone) in, as on a machine whose /etc/fuse.conf allows it;
  // default_permissions has the kernel check the mirrored modes.
  std::vector<std::string> arguments{argv[0], "-o", "ro,allow_other,default_permissions,fsname=holdfs,subtype=holdfs"};
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  fuse* filesystem = fuse_new(&args, &operations, sizeof operations, nullptr);
  if (filesystem == nullptr) return 1;
  if (fuse_mount(filesystem, mountPoint.c_str()) != 0) {
    fuse_destroy(filesystem);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(filesystem));
  fuse_loop_config* loop = fuse_loop_cfg_create();
  // Each held request keeps a thread: room for many, so other users are still answered.
  fuse_loop_cfg_set_max_threads(loop, 1000);
  const int result = fuse_loop_mt(filesystem, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(fuse_get_session(filesystem));
  fuse_unmount(filesystem);
  fuse_destroy(filesystem);
  return result == 0 ? 0 : 1;
}
