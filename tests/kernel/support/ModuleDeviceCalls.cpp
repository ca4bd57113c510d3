/*
 * Keeps two maps under one mutex: device nodes by path, which mknod fills, and open shim files by
 * descriptor, which open fills. open turns a misc node into a shim file filed under a real
 * descriptor, and read, write, ioctl and poll find the file by that number and take on the calling
 * thread's task before entering the module. Paths and descriptors in neither map go on to the
 * system, except for ioctl, which fails. The constructor renders the files and then installs the
 * table; the destructor puts the previous table back, so tables must end in the reverse order of
 * their making.
 */
#include "kernel/support/ModuleDeviceCalls.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <ukshim/ukshim.h>
#include <ukshim/ukshim_devices.h>

#include "kernel/support/ConfigTree.h"
#include "protection/support/FakeInterceptorDevice.h"

namespace {

constexpr unsigned kMiscMajor = 10;

// Which table made the calling thread's task: a task belongs to one test's machine.
std::atomic<unsigned long> tables{0};
// Ids come from ++tables and so start at 1, which leaves 0 for a thread without a task. A thread
// that outlives one table sees a different id in the next and gets a new task there.
thread_local unsigned long taskOfTable = 0;

// Turns the kernel's convention into the C library's: -11 becomes errno 11 and a return of -1,
// while 0 and above pass through.
template <typename Result>
Result result(long value) {
  if (value < 0) {
    errno = static_cast<int>(-value);
    return -1;
  }
  return static_cast<Result>(value);
}

}  // namespace

ModuleDeviceCalls::ModuleDeviceCalls(const std::string& root, struct mnt_namespace* ns, struct uts_namespace* uts,
                                     bool listed)
    : root_(root), ns_(ns), uts_(uts), id_(++tables) {
  calls_ = systemInterceptorDeviceCalls();
  bindDeviceCalls(calls_, this);
  calls_.miscDevices = root_ + "/proc/misc";
  calls_.nodeDirectory = root_ + "/dev/";
  calls_.securityTreeRoot = root_ + "/sys/kernel/security/tirn";
  calls_.procTreeRoot = root_ + "/proc/sys/tirn";

  namespace fs = std::filesystem;
  fs::create_directories(root_ + "/dev");
  fs::create_directories(root_ + "/proc");
  char list[4096] = {};
  if (listed) ukshim_misc_list(list, sizeof list);
  std::ofstream(calls_.miscDevices) << list;
  for (const char* element : {"fi/DDVC/device", "fi/DDPE/device"}) {
    // An element the module does not offer gets no file, so a lookup through the tree finds it
    // absent.
    if (!elementExists(Tree::Securityfs, element)) continue;
    const std::string path = calls_.securityTreeRoot + "/" + element;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << readElement(Tree::Securityfs, element, 64).data;
  }
  // Comes last, so the files the table names exist before anyone can reach them through it.
  previous_ = setInterceptorDeviceCalls(&calls_);
}

ModuleDeviceCalls::~ModuleDeviceCalls() {
  setInterceptorDeviceCalls(previous_);
  std::lock_guard lock(mutex_);
  // Descriptors still open here hold both a shim file and a placeholder on /dev/null, and both
  // must go.
  for (const auto& [fd, file] : files_) {
    ukshim_file_close(file);
    ::close(fd);
  }
}

std::size_t ModuleDeviceCalls::openFiles() {
  std::lock_guard lock(mutex_);
  return files_.size();
}

std::map<std::string, dev_t> ModuleDeviceCalls::nodes() {
  std::lock_guard lock(mutex_);
  std::map<std::string, dev_t> out;
  for (const auto& [path, node] : nodes_) out[path] = node.second;
  return out;
}

// The thread's own task: a process of its own in the initial namespace.
void ModuleDeviceCalls::becomeTask() {
  if (taskOfTable == id_) return;
  int pid;
  {
    std::lock_guard lock(mutex_);
    pid = nextPid_++;
  }
  // The first thread gets pid 1000, the next 1001. The lock covers the counter alone.
  ukshim_set_current(ukshim_task_new(pid, ns_, uts_, 0, 1));
  taskOfTable = id_;
}

// The lock is gone on return, so the pointer holds only as long as no other thread closes the
// descriptor.
struct file* ModuleDeviceCalls::fileOf(int fd) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(fd);
  return found == files_.end() ? nullptr : found->second;
}

int ModuleDeviceCalls::open(const char* path, int flags) {
  std::pair<mode_t, dev_t> node;
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(path);
    if (found == nodes_.end()) return ::open(path, flags);
    node = found->second;
  }
  if (!S_ISCHR(node.first) || major(node.second) != kMiscMajor) {
    errno = ENXIO;
    return -1;
  }
  becomeTask();
  int error = 0;
  // O_CLOEXEC belongs to the descriptor and is given to the placeholder below, so the module's
  // open does not see it.
  struct file* file =
      ukshim_misc_open(static_cast<int>(minor(node.second)), static_cast<unsigned>(flags) & ~O_CLOEXEC, &error);
  if (!file) return result<int>(error ? error : -ENXIO);
  // A real descriptor number, so that none collides with the system's.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ukshim_file_close(file);
    return -1;
  }
  std::lock_guard lock(mutex_);
  files_[fd] = file;
  return fd;
}

int ModuleDeviceCalls::close(int fd) {
  struct file* file = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(fd);
    if (found != files_.end()) {
      file = found->second;
      // The entry goes before ::close frees the number. In the other order, another thread's open
      // could be given the same number and lose its new entry here.
      files_.erase(found);
    }
  }
  if (file) ukshim_file_close(file);
  return ::close(fd);
}

ssize_t ModuleDeviceCalls::read(int fd, void* buffer, std::size_t length) {
  struct file* file = fileOf(fd);
  if (!file) return ::read(fd, buffer, length);
  becomeTask();
  return result<ssize_t>(ukshim_file_read(file, buffer, length));
}

ssize_t ModuleDeviceCalls::write(int fd, const void* buffer, std::size_t length) {
  struct file* file = fileOf(fd);
  if (!file) return ::write(fd, buffer, length);
  becomeTask();
  return result<ssize_t>(ukshim_file_write(file, buffer, length));
}

int ModuleDeviceCalls::ioctl(int fd, unsigned long request, void* argument) {
  struct file* file = fileOf(fd);
  if (!file) {
    errno = ENOTTY;
    return -1;
  }
  becomeTask();
  return result<int>(
      ukshim_file_ioctl(file, static_cast<unsigned>(request), reinterpret_cast<unsigned long>(argument)));
}

int ModuleDeviceCalls::poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  // A device is matched only when it is polled alone.
  struct file* file = count == 1 ? fileOf(fds[0].fd) : nullptr;
  if (!file) return ::poll(fds, count, timeoutMs);
  becomeTask();
  fds[0].revents = static_cast<short>(ukshim_file_poll(file, static_cast<unsigned short>(fds[0].events), timeoutMs));
  return fds[0].revents ? 1 : 0;
}

int ModuleDeviceCalls::fcntl(int fd, int command, int argument) {
  struct file* file = fileOf(fd);
  if (!file) return ::fcntl(fd, command, argument);
  if (command == F_GETFL) return static_cast<int>(ukshim_file_flags(file));
  if (command == F_SETFL) {
    // As the system call: the access mode and creation flags stay.
    const unsigned changeable = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;
    // For a file opened O_RDWR, setting O_NONBLOCK gives O_RDWR | O_NONBLOCK, and setting 0
    // afterwards gives O_RDWR again.
    ukshim_file_set_flags(file,
                          (ukshim_file_flags(file) & ~changeable) | (static_cast<unsigned>(argument) & changeable));
    return 0;
  }
  errno = EINVAL;
  return -1;
}

int ModuleDeviceCalls::stat(const char* path, struct stat* out) {
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(path);
    if (found != nodes_.end()) {
      // Mode and device number are the fields a node has; the others read as zero.
      std::memset(out, 0, sizeof *out);
      out->st_mode = found->second.first;
      out->st_rdev = found->second.second;
      return 0;
    }
  }
  return ::stat(path, out);
}

int ModuleDeviceCalls::mknod(const char* path, mode_t mode, dev_t device) {
  // rfind from position 0 is a prefix test. A path under the node directory is recorded in the map
  // and nothing is made on disk.
  if (std::string(path).rfind(calls_.nodeDirectory, 0) != 0) return ::mknod(path, mode, device);
  std::lock_guard lock(mutex_);
  if (!nodes_.emplace(path, std::make_pair(mode, device)).second) {
    errno = EEXIST;
    return -1;
  }
  return 0;
}

int ModuleDeviceCalls::unlink(const char* path) {
  {
    std::lock_guard lock(mutex_);
    if (nodes_.erase(path)) return 0;
  }
  return ::unlink(path);
}
