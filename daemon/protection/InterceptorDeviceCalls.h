// The one seam between the interceptor device client and the machine: every system call the
// client makes and every place it reads, in one table. The process uses its own system calls
// and paths; tests point the table at a temporary root and at an in-process device, and the
// modules' device code can be put behind it without a kernel.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

struct InterceptorDeviceCalls {
  // Handed back as the first argument of every call.
  void* context = nullptr;

  // Each behaves as the system call of its name: -1 with errno set on failure.
  int (*open)(void* context, const char* path, int flags) = nullptr;
  int (*close)(void* context, int fd) = nullptr;
  ssize_t (*read)(void* context, int fd, void* buffer, std::size_t length) = nullptr;
  ssize_t (*write)(void* context, int fd, const void* buffer, std::size_t length) = nullptr;
  int (*ioctl)(void* context, int fd, unsigned long request, void* argument) = nullptr;
  int (*poll)(void* context, struct pollfd* fds, nfds_t count, int timeoutMs) = nullptr;
  // Only F_GETFL and F_SETFL are asked.
  int (*fcntl)(void* context, int fd, int command, int argument) = nullptr;
  int (*stat)(void* context, const char* path, struct stat* out) = nullptr;
  int (*mknod)(void* context, const char* path, mode_t mode, dev_t device) = nullptr;
  int (*unlink)(void* context, const char* path) = nullptr;

  // The misc-device list, the directory of the device nodes (ending in "/"), and the two
  // configuration-tree roots in the order they are tried.
  std::string miscDevices = "/proc/misc";
  std::string nodeDirectory = "/dev/";
  std::string securityTreeRoot = "/sys/kernel/security/tirn";
  std::string procTreeRoot = "/proc/sys/tirn";
};

// The process's own system calls and paths.
const InterceptorDeviceCalls& systemInterceptorDeviceCalls();

// The table the client uses now.
const InterceptorDeviceCalls& interceptorDeviceCalls();

// Makes `calls` the table the client uses (null: the process's own) and forgets the cached
// configuration-tree root, which belongs to the table it was found through. Returns the table
// used before. The table must stay alive while it is in use; swap it only while no client call
// runs.
const InterceptorDeviceCalls* setInterceptorDeviceCalls(const InterceptorDeviceCalls* calls);
