#pragma once

#include "protection/InterceptorDeviceCalls.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The two interceptor devices in-process, behind the device-call table, for tests of the device
// client and of the guards built on it. Constructing one lists "tirn-vc" and "tirn-pe" in
// "<root>/proc/misc", shows their nodes under "<root>/dev/" as the right character devices and
// makes its table current; destroying it restores the previous table. Every other path and
// descriptor goes to the system, under `root`.
//
// It keeps the rules of the real devices that the client relies on:
// - a vetting-client descriptor is used only by the thread that opened it (other threads get
//   EBADFD), and reads, writes and poll need a registered client (EIO);
// - a request is delivered over as many reads as the caller makes, header then payload, at most
//   `readChunk` bytes a read, and the next one is taken only once the current one is read out;
//   a write while a request is half read fails with EINPROGRESS;
// - with O_NONBLOCK a read with nothing queued fails with EAGAIN; poll reports a waiting
//   request; a blocking read waits until a request is queued or the device shuts down (EIO);
// - a process-exclusion descriptor is active or idle as its last ioctl left it.
class FakeInterceptorDevice {
 public:
  static constexpr unsigned kVettingMinor = 58;
  static constexpr unsigned kExclusionMinor = 59;
  static constexpr std::uint32_t kLargestWrite = 4096;

  explicit FakeInterceptorDevice(const std::string& root);
  ~FakeInterceptorDevice();
  FakeInterceptorDevice(const FakeInterceptorDevice&) = delete;
  FakeInterceptorDevice& operator=(const FakeInterceptorDevice&) = delete;

  const InterceptorDeviceCalls& calls() const { return calls_; }

  // A packet for the next read of any vetting client.
  void queuePacket(Bytes packet);
  // Bytes a read delivers at most (1: one byte per read).
  void setReadChunk(std::size_t bytes);
  // Called for every accepted write; the packets it returns are queued as the answer.
  void setResponder(std::function<std::vector<Bytes>(const Bytes& written)> responder);
  // The ioctl of this number fails with `error` from now on.
  void failIoctl(unsigned long request, int error);
  // The next read of a vetting client fails with `error`.
  void failNextRead(int error);
  // Wakes blocked readers with EIO; later blocking reads fail at once.
  void shutDown();

  struct IoctlCall {
    unsigned long request;
    Bytes packet;  // the record the caller passed (empty for ioctls without one)
  };
  std::vector<IoctlCall> ioctls();
  std::vector<Bytes> writes();
  // Status flags of the descriptor at each vetting-client read.
  std::vector<int> flagsAtReads();
  // Descriptors of either device still open.
  std::size_t openDescriptors();
  // The state the last exclusion ioctls left: "active", "idle", or "" before any ("closed"
  // once the descriptor is gone).
  std::string exclusionState();

  // The system calls as the table hands them on (see bindDeviceCalls).
  int open(const char* path, int flags);
  int close(int fd);
  ssize_t read(int fd, void* buffer, std::size_t length);
  ssize_t write(int fd, const void* buffer, std::size_t length);
  int ioctl(int fd, unsigned long request, void* argument);
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs);
  int fcntl(int fd, int command, int argument);
  int stat(const char* path, struct stat* out);

 private:
  enum class Kind { Vetting, Exclusion };
  struct OpenFile {
    Kind kind = Kind::Vetting;
    long opener = 0;
    int flags = 0;
    bool registered = false;
    Bytes current;
    std::size_t delivered = 0;
    bool reading = false;
  };

  bool nodeOf(const char* path, Kind& kind, unsigned& minor) const;
  OpenFile* fileOf(int fd);  // caller holds mutex_
  // Why a read or write of this file is refused (an errno), or 0.
  static int refusalOf(const OpenFile& file);
  ssize_t readVetting(int fd, void* buffer, std::size_t length, std::unique_lock<std::mutex>& lock);

  const std::string root_;
  InterceptorDeviceCalls calls_;
  const InterceptorDeviceCalls* previous_ = nullptr;

  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<Bytes> queue_;
  std::size_t readChunk_ = SIZE_MAX;
  std::function<std::vector<Bytes>(const Bytes&)> responder_;
  std::map<unsigned long, int> failingIoctls_;
  int nextReadError_ = 0;
  bool shutDown_ = false;
  std::map<int, OpenFile> files_;
  std::vector<IoctlCall> ioctls_;
  std::vector<Bytes> writes_;
  std::vector<int> flagsAtReads_;
  std::string exclusionState_;
};

// Points the device calls of `calls` at the methods of the same names of `device`, which becomes
// the context; mknod and unlink only where the device has them.
template <typename Device>
void bindDeviceCalls(InterceptorDeviceCalls& calls, Device* device) {
  calls.context = device;
  calls.open = [](void* c, const char* path, int flags) { return static_cast<Device*>(c)->open(path, flags); };
  calls.close = [](void* c, int fd) { return static_cast<Device*>(c)->close(fd); };
  calls.read = [](void* c, int fd, void* buffer, std::size_t length) {
    return static_cast<Device*>(c)->read(fd, buffer, length);
  };
  calls.write = [](void* c, int fd, const void* buffer, std::size_t length) {
    return static_cast<Device*>(c)->write(fd, buffer, length);
  };
  calls.ioctl = [](void* c, int fd, unsigned long request, void* argument) {
    return static_cast<Device*>(c)->ioctl(fd, request, argument);
  };
  calls.poll = [](void* c, struct pollfd* fds, nfds_t count, int timeoutMs) {
    return static_cast<Device*>(c)->poll(fds, count, timeoutMs);
  };
  calls.fcntl = [](void* c, int fd, int command, int argument) {
    return static_cast<Device*>(c)->fcntl(fd, command, argument);
  };
  calls.stat = [](void* c, const char* path, struct stat* out) { return static_cast<Device*>(c)->stat(path, out); };
  if constexpr (requires(Device & d) {
                  d.mknod("", 0, 0);
                  d.unlink("");
                }) {
    calls.mknod = [](void* c, const char* path, mode_t mode, dev_t number) {
      return static_cast<Device*>(c)->mknod(path, mode, number);
    };
    calls.unlink = [](void* c, const char* path) { return static_cast<Device*>(c)->unlink(path); };
  }
}

// A packet with the protocol header: type, version 3, and the payload's length.
Bytes tirnPacket(std::uint32_t type, const Bytes& payload);
// Little-endian bytes of a 32-bit or 64-bit number.
Bytes le32Bytes(std::uint32_t value);
Bytes le64Bytes(std::uint64_t value);
