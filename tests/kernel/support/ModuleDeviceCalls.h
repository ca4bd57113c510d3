#pragma once

// The daemon's device-call table pointed at the modules' own devices: a temporary root holds the
// misc-device list and the configuration tree as the modules render them, device nodes are
// made and looked up by number as on a machine, and a node opens the misc device of its minor
// through the module's file operations. Each calling thread acts as a task of its own, so the
// device's per-task rules hold between the daemon's threads. Every other path and descriptor
// goes to the system.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "protection/InterceptorDeviceCalls.h"

struct mnt_namespace;
struct uts_namespace;
struct file;

class ModuleDeviceCalls {
 public:
  // Renders the list and the tree into `root` and makes this table current; `listed` false
  // leaves the misc-device list empty, so that devices are found through the tree alone.
  ModuleDeviceCalls(const std::string& root, struct mnt_namespace* ns, struct uts_namespace* uts, bool listed = true);
  ~ModuleDeviceCalls();
  ModuleDeviceCalls(const ModuleDeviceCalls&) = delete;
  ModuleDeviceCalls& operator=(const ModuleDeviceCalls&) = delete;

  const InterceptorDeviceCalls& calls() const { return calls_; }
  // Device files open now.
  std::size_t openFiles();
  // Nodes made through the table: path to device number.
  std::map<std::string, dev_t> nodes();

  // The system calls as the table hands them on.
  int open(const char* path, int flags);
  int close(int fd);
  ssize_t read(int fd, void* buffer, std::size_t length);
  ssize_t write(int fd, const void* buffer, std::size_t length);
  int ioctl(int fd, unsigned long request, void* argument);
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs);
  int fcntl(int fd, int command, int argument);
  int stat(const char* path, struct stat* out);
  int mknod(const char* path, mode_t mode, dev_t device);
  int unlink(const char* path);

 private:
  void becomeTask();
  struct file* fileOf(int fd);

  const std::string root_;
  struct mnt_namespace* ns_;
  struct uts_namespace* uts_;
  const unsigned long id_;
  InterceptorDeviceCalls calls_;
  const InterceptorDeviceCalls* previous_ = nullptr;

  std::mutex mutex_;
  int nextPid_ = 1000;
  std::map<std::string, std::pair<mode_t, dev_t>> nodes_;
  std::map<int, struct file*> files_;
};
