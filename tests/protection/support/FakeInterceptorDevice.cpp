/*
 * Answers the device calls for two pretend nodes and hands every other path and descriptor to the
 * system. Opening a node reserves a real descriptor number and records its state in `files_`;
 * later calls look the number up there to decide who answers. An accepted write goes to the
 * responder, whose packets join `queue_`, and reads take them from there in order, possibly in
 * pieces. `mutex_` guards the queue, the open files and the recorded calls, while `queued_` wakes
 * waiting reads and polls.
 */
#include "protection/support/FakeInterceptorDevice.h"

#include "tirn-vettingclient.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

FakeInterceptorDevice::FakeInterceptorDevice(const std::string& root) : root_(root) {
  const InterceptorDeviceCalls& system = systemInterceptorDeviceCalls();
  // Starts from the system's table so that entries this class has no method for, mknod and unlink,
  // keep the system's functions.
  calls_ = system;
  bindDeviceCalls(calls_, this);
  calls_.miscDevices = root_ + "/proc/misc";
  calls_.nodeDirectory = root_ + "/dev/";
  calls_.securityTreeRoot = root_ + "/sys/kernel/security/tirn";
  calls_.procTreeRoot = root_ + "/proc/sys/tirn";

  std::filesystem::create_directories(root_ + "/proc");
  std::filesystem::create_directories(root_ + "/dev");
  // The temporary stream closes at the end of this statement, so the list is complete before the
  // table becomes current. The unrelated first entry means a lookup has to go by name.
  std::ofstream(calls_.miscDevices) << " 60 other-device\n " << kVettingMinor << " tirn-vc\n " << kExclusionMinor
                                    << " tirn-pe\n";
  previous_ = setInterceptorDeviceCalls(&calls_);
}

FakeInterceptorDevice::~FakeInterceptorDevice() {
  // Takes the mutex itself, so it must run before the lock below.
  shutDown();
  setInterceptorDeviceCalls(previous_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [fd, file] : files_) ::close(fd);
}

void FakeInterceptorDevice::queuePacket(Bytes packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(packet));
  // Wakes all waiters, because reads and polls share this condition and one woken poll would not
  // take the packet.
  queued_.notify_all();
}

void FakeInterceptorDevice::setReadChunk(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  readChunk_ = bytes;
}

void FakeInterceptorDevice::setResponder(std::function<std::vector<Bytes>(const Bytes&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void FakeInterceptorDevice::failIoctl(unsigned long request, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failingIoctls_[request] = error;
}

void FakeInterceptorDevice::failNextRead(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextReadError_ = error;
}

void FakeInterceptorDevice::shutDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  shutDown_ = true;
  queued_.notify_all();
}

// Like the other accessors, returns a copy made under the lock, so a test can inspect it while
// other threads keep using the device.
std::vector<FakeInterceptorDevice::IoctlCall> FakeInterceptorDevice::ioctls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ioctls_;
}

std::vector<Bytes> FakeInterceptorDevice::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<int> FakeInterceptorDevice::flagsAtReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flagsAtReads_;
}

std::size_t FakeInterceptorDevice::openDescriptors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

std::string FakeInterceptorDevice::exclusionState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exclusionState_;
}

// Sets `kind` and `minor` only when it returns true. It needs no lock, since the paths do not
// change after construction.
bool FakeInterceptorDevice::nodeOf(const char* path, Kind& kind, unsigned& minor) const {
  if (calls_.nodeDirectory + "tirn-vc" == path) {
    kind = Kind::Vetting;
    minor = kVettingMinor;
    return true;
  }
  if (calls_.nodeDirectory + "tirn-pe" == path) {
    kind = Kind::Exclusion;
    minor = kExclusionMinor;
    return true;
  }
  return false;
}

// The pointer survives other opens, as map entries do not move, but not a close of this
// descriptor. Look it up again after anything that releases the mutex.
FakeInterceptorDevice::OpenFile* FakeInterceptorDevice::fileOf(int fd) {
  const auto found = files_.find(fd);
  return found == files_.end() ? nullptr : &found->second;
}

namespace {

// Reports an error the way a system call does, through errno and -1.
int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int FakeInterceptorDevice::stat(const char* path, struct stat* out) {
  Kind kind;
  unsigned minor;
  if (!nodeOf(path, kind, minor)) return ::stat(path, out);
  std::memset(out, 0, sizeof *out);
  out->st_mode = S_IFCHR;
  // Major 10 is Linux's misc device class; the minor equals the one listed in the fake proc/misc.
  out->st_rdev = makedev(10, minor);
  return 0;
}

int FakeInterceptorDevice::open(const char* path, int flags) {
  Kind kind;
  unsigned minor;
  if (!nodeOf(path, kind, minor)) return ::open(path, flags);
  // A real descriptor number, so that a fake one never collides with a system one.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  OpenFile file;
  file.kind = kind;
  file.opener = static_cast<long>(::gettid());
  // Flags that matter only while opening are dropped, as F_GETFL would not report them; O_NONBLOCK
  // stays and decides how reads wait.
  file.flags = flags & ~(O_CLOEXEC | O_CREAT | O_EXCL | O_TRUNC);
  files_[fd] = std::move(file);
  return fd;
}

int FakeInterceptorDevice::close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OpenFile* file = fileOf(fd)) {
      if (file->kind == Kind::Exclusion) exclusionState_ = "closed";
      // The entry goes before the number is released. The other way round, another thread could
      // open a node under the same number and lose its new entry here.
      files_.erase(fd);
    }
  }
  return ::close(fd);
}

// The order decides which error wins: another thread using an unregistered client gets EBADFD, not
// EIO.
int FakeInterceptorDevice::refusalOf(const OpenFile& file) {
  if (file.kind != Kind::Vetting) return EINVAL;
  if (file.opener != static_cast<long>(::gettid())) return EBADFD;
  if (!file.registered) return EIO;
  return 0;
}

ssize_t FakeInterceptorDevice::read(int fd, void* buffer, std::size_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  OpenFile* file = fileOf(fd);
  if (!file) {
    // The system call may block, so it must not hold up other users of the device.
    lock.unlock();
    return ::read(fd, buffer, length);
  }
  if (const int error = refusalOf(*file)) return fail(error);
  // Recorded before the one-shot failure below, so a read made to fail still counts, while a
  // refused one does not.
  flagsAtReads_.push_back(file->flags);
  if (nextReadError_ != 0) {
    const int error = nextReadError_;
    nextReadError_ = 0;
    return fail(error);
  }
  return readVetting(fd, buffer, length, lock);
}

// The caller holds `lock`; only the wait releases it. A 46-byte packet read with lengths 12 and 34
// stays current after the first call and is finished by the second, when `delivered` reaches 46.
ssize_t FakeInterceptorDevice::readVetting(int fd, void* buffer, std::size_t length,
                                           std::unique_lock<std::mutex>& lock) {
  OpenFile* file = fileOf(fd);
  if (!file->reading) {
    if (queue_.empty() && (file->flags & O_NONBLOCK)) return fail(EAGAIN);
    queued_.wait(lock, [&] { return !queue_.empty() || shutDown_; });
    // The descriptor may have been closed by another thread while this one waited.
    file = fileOf(fd);
    // Shutting down wins over packets still queued, but a request already half read can be read to
    // its end.
    if (shutDown_ || !file) return fail(EIO);
    file->current = std::move(queue_.front());
    queue_.erase(queue_.begin());
    file->delivered = 0;
    file->reading = true;
  }
  // The smallest of what is left, what the caller has room for and the chunk limit; with a chunk
  // of 1, a 46-byte packet takes 46 reads.
  const std::size_t count = std::min({file->current.size() - file->delivered, length, readChunk_});
  if (count > 0) std::memcpy(buffer, file->current.data() + file->delivered, count);
  file->delivered += count;
  if (file->delivered == file->current.size()) file->reading = false;
  return static_cast<ssize_t>(count);
}

ssize_t FakeInterceptorDevice::write(int fd, const void* buffer, std::size_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  OpenFile* file = fileOf(fd);
  if (!file) {
    lock.unlock();
    return ::write(fd, buffer, length);
  }
  if (const int error = refusalOf(*file)) return fail(error);
  if (file->reading) return fail(EINPROGRESS);
  // Accepts from a bare header up to 4096 bytes; anything else is neither recorded nor answered.
  if (length > kLargestWrite || length < sizeof(TirnProtocolHeader)) return fail(EIO);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  writes_.emplace_back(bytes, bytes + length);
  if (responder_) {
    // The responder runs with the mutex held, so it must not call methods of this device that
    // lock, such as queuePacket or writes: the mutex is not recursive.
    for (Bytes& answer : responder_(writes_.back())) queue_.push_back(std::move(answer));
    queued_.notify_all();
  }
  return static_cast<ssize_t>(length);
}

int FakeInterceptorDevice::ioctl(int fd, unsigned long request, void* argument) {
  std::unique_lock<std::mutex> lock(mutex_);
  OpenFile* file = fileOf(fd);
  if (!file) {
    lock.unlock();
    return ::ioctl(fd, request, argument);
  }
  IoctlCall call{request, {}};
  std::size_t recordSize = 0;
  if (file->kind == Kind::Vetting) {
    if (file->opener != static_cast<long>(::gettid())) return fail(EBADFD);
    if (request == TIRN_VC_IOCTL_REGISTER || request == TIRN_VC_IOCTL_SETWAITTIMEOUT)
      recordSize = 16;
    else if (request == TIRN_VC_IOCTL_DEREGISTER)
      recordSize = 12;
    else if (request != TIRN_VC_IOCTL_MAXPACKET)
      return fail(ENOTTY);
  } else if (request != TIRN_PE_IOCTL_ACTIVE && request != TIRN_PE_IOCTL_IDLE) {
    return fail(ENOTTY);
  }
  if (recordSize > 0) {
    if (!argument) return fail(EFAULT);
    const auto* bytes = static_cast<const std::uint8_t*>(argument);
    // Copies a fixed number of bytes for the request, so the caller's record must be at least that
    // long.
    call.packet.assign(bytes, bytes + recordSize);
  }
  ioctls_.push_back(call);
  // Checked after recording and before any state changes: a failed register appears in ioctls()
  // but leaves the client unregistered.
  if (const auto failing = failingIoctls_.find(request); failing != failingIoctls_.end()) return fail(failing->second);
  switch (request) {
    case TIRN_VC_IOCTL_REGISTER:
      file->registered = true;
      return 0;
    case TIRN_VC_IOCTL_DEREGISTER:
      file->registered = false;
      return 0;
    case TIRN_VC_IOCTL_MAXPACKET:
      // The limit is the return value itself; `argument` is not used.
      return static_cast<int>(kLargestWrite);
    case TIRN_PE_IOCTL_ACTIVE:
      exclusionState_ = "active";
      return 0;
    case TIRN_PE_IOCTL_IDLE:
      exclusionState_ = "idle";
      return 0;
    default:
      return 0;
  }
}

int FakeInterceptorDevice::poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only a poll of exactly one fake descriptor is answered here.
  OpenFile* file = count == 1 ? fileOf(fds[0].fd) : nullptr;
  if (!file) {
    lock.unlock();
    return ::poll(fds, count, timeoutMs);
  }
  fds[0].revents = 0;
  if (file->kind != Kind::Vetting || !file->registered) {
    fds[0].revents = POLLERR;
    return 1;
  }
  const int fd = fds[0].fd;
  // Looks the descriptor up each time, since a close during the wait removes its entry. A
  // half-read request counts as ready even with an empty queue.
  const auto ready = [&] { return !fileOf(fd) || fileOf(fd)->reading || !queue_.empty() || shutDown_; };
  if (timeoutMs < 0)
    queued_.wait(lock, ready);
  else
    queued_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  file = fileOf(fd);
  if (!file) {
    fds[0].revents = POLLNVAL;
    return 1;
  }
  // Reached on a timeout, and also when shutting down ended the wait with nothing to read.
  if (!file->reading && queue_.empty()) return 0;
  // Reports only events the caller asked for, so a poll without POLLIN or POLLRDNORM returns 0
  // even when a packet waits.
  fds[0].revents = static_cast<short>(fds[0].events & (POLLIN | POLLRDNORM));
  return fds[0].revents ? 1 : 0;
}

int FakeInterceptorDevice::fcntl(int fd, int command, int argument) {
  std::unique_lock<std::mutex> lock(mutex_);
  OpenFile* file = fileOf(fd);
  if (!file) {
    lock.unlock();
    return ::fcntl(fd, command, argument);
  }
  if (command == F_GETFL) return file->flags;
  if (command == F_SETFL) {
    // The access mode stays as opened and the other flags are replaced, not added: setting
    // O_NONBLOCK on an O_RDWR file gives O_RDWR | O_NONBLOCK and clears the rest.
    file->flags = (file->flags & O_ACCMODE) | (argument & ~O_ACCMODE);
    return 0;
  }
  return fail(EINVAL);
}

// Shifting makes the result independent of the host's byte order: 9 becomes 09 00 00 00.
Bytes le32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Low half first: 0x100000005 becomes 05 00 00 00 01 00 00 00.
Bytes le64Bytes(std::uint64_t value) {
  Bytes bytes = le32Bytes(static_cast<std::uint32_t>(value));
  const Bytes high = le32Bytes(static_cast<std::uint32_t>(value >> 32));
  bytes.insert(bytes.end(), high.begin(), high.end());
  return bytes;
}

// The length field leaves out the 12 header bytes: a 3-byte payload makes a 15-byte packet whose
// length says 3.
Bytes tirnPacket(std::uint32_t type, const Bytes& payload) {
  Bytes packet = le32Bytes(type);
  const Bytes version = le32Bytes(TIRN_PROTOCOL_VERSION);
  const Bytes length = le32Bytes(static_cast<std::uint32_t>(payload.size()));
  packet.insert(packet.end(), version.begin(), version.end());
  packet.insert(packet.end(), length.begin(), length.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}
