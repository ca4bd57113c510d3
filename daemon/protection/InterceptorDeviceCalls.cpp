/*
 * Holds the process-wide pointer to the system-call table in use and, beside it, a pointer to the
 * configuration-tree root found through that table. A null table pointer selects the process's own
 * calls, so callers get a usable table without any set-up. Swapping the table clears the cached
 * root, because it may not exist under the new one.
 */
#include "protection/InterceptorDeviceCalls.h"

#include "protection/InterceptorDeviceIo.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {

InterceptorDeviceCalls makeSystemCalls() {
  InterceptorDeviceCalls calls;
  // Lambdas without captures convert to the table's plain function pointers; they ignore the
  // context and leave errno as the system call set it.
  calls.open = [](void*, const char* path, int flags) { return ::open(path, flags); };
  calls.close = [](void*, int fd) { return ::close(fd); };
  calls.read = [](void*, int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); };
  calls.write = [](void*, int fd, const void* buffer, std::size_t length) { return ::write(fd, buffer, length); };
  calls.ioctl = [](void*, int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
  calls.poll = [](void*, struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); };
  calls.fcntl = [](void*, int fd, int command, int argument) { return ::fcntl(fd, command, argument); };
  calls.stat = [](void*, const char* path, struct stat* out) { return ::stat(path, out); };
  calls.mknod = [](void*, const char* path, mode_t mode, dev_t device) { return ::mknod(path, mode, device); };
  calls.unlink = [](void*, const char* path) { return ::unlink(path); };
  return calls;
}

std::atomic<const InterceptorDeviceCalls*> currentCalls{nullptr};
std::atomic<const std::string*> cachedTreeRoot{nullptr};

}  // namespace

const InterceptorDeviceCalls& systemInterceptorDeviceCalls() {
  static const InterceptorDeviceCalls calls = makeSystemCalls();
  return calls;
}

const InterceptorDeviceCalls& interceptorDeviceCalls() {
  const InterceptorDeviceCalls* calls = currentCalls.load();
  return calls ? *calls : systemInterceptorDeviceCalls();
}

const InterceptorDeviceCalls* setInterceptorDeviceCalls(const InterceptorDeviceCalls* calls) {
  const InterceptorDeviceCalls* previous = currentCalls.exchange(calls);
  cachedTreeRoot.store(nullptr);
  // Never null: the first swap returns the system table, so a caller can pass the result back
  // later to restore it.
  return previous ? previous : &systemInterceptorDeviceCalls();
}

namespace interceptor_device {

const std::string* cachedConfigurationTreeRoot() { return cachedTreeRoot.load(); }

// Stores only the pointer: the string must outlive its use, and a replaced one is not freed here.
void cacheConfigurationTreeRoot(const std::string* root) { cachedTreeRoot.store(root); }

}  // namespace interceptor_device
