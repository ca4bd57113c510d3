// Reading past the part of a control record a reader has no use for, without copying it out of
// the kernel. A scan's progress record carries 8 KB of results in a megabyte of record; copying
// the rest into the reader was most of what reading a record cost, on a par with scanning a file.
// The kernel hands the bytes' pages from the socket to a pipe, and from the pipe to /dev/null:
// references move, the bytes do not. Used by the control client (i386) and by the programs that
// measure or test it the way it reads, so it stays header-only and free of the daemon's code.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

class StreamTailDrop {
 public:
  StreamTailDrop() = default;
  StreamTailDrop(const StreamTailDrop&) = delete;
  StreamTailDrop& operator=(const StreamTailDrop&) = delete;
  ~StreamTailDrop() { closeAll(); }

  // Consumes the next `count` bytes of the connected stream socket `fd`. The result is the
  // number consumed: `count`, or fewer (down to 0) where the kernel or this process can't pass
  // them on, and the caller then reads the rest as usual; -1 when the connection failed or
  // ended first.
  long drop(int fd, std::size_t count) {
    if (!open()) return 0;
    std::size_t done = 0;
    while (done < count) {
      const std::size_t want = count - done < capacity_ ? count - done : capacity_;
      const ssize_t in = splice(fd, nullptr, pipe_[1], nullptr, want, 0);
      if (in < 0 && errno == EINTR) continue;
      if (in == 0) return -1;
      if (in < 0) {
        // A descriptor the kernel can't splice from: nothing of this call was taken,
        // so the caller reads from here on, this time and every later one.
        if (errno == EINVAL) {
          refuse();
          return static_cast<long>(done);
        }
        return -1;
      }
      if (!empty(static_cast<std::size_t>(in))) return -1;
      done += static_cast<std::size_t>(in);
      if (refused_) return static_cast<long>(done);
    }
    return static_cast<long>(done);
  }

  // Reads the next record of `whole` bytes into `record`: its first `used` bytes through
  // `read(pointer, count)`, which answers whether it read them, the rest dropped where the
  // kernel lets it and read through `read` where not. False when a read fails or the
  // connection ends inside the tail.
  template <typename Read>
  bool readRecord(int fd, void* record, std::size_t used, std::size_t whole, Read&& read) {
    auto* bytes = static_cast<unsigned char*>(record);
    if (!read(bytes, used)) return false;
    const long dropped = drop(fd, whole - used);
    if (dropped < 0) return false;
    const std::size_t at = used + static_cast<std::size_t>(dropped);
    return at == whole || read(bytes + at, whole - at);
  }

 private:
  bool open() {
    if (pipe_[0] >= 0) return true;
    if (refused_) return false;
    // Only the real null device: a stand-in of another kind would be written the bytes.
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct stat status {};
    if (null_ < 0 || fstat(null_, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != makedev(1, 3) ||
        pipe2(pipe_, O_CLOEXEC) != 0) {
      refuse();
      return false;
    }
    // A record's tail in one or two calls; the default size only means more calls.
    fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kWantedCapacity));
    const int capacity = fcntl(pipe_[1], F_GETPIPE_SZ);
    capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 4096;
    return true;
  }

  // Sends what the pipe holds to the null device; where that fails, the bytes are read out of
  // the pipe instead, and later records are read as usual.
  bool empty(std::size_t count) {
    while (count > 0) {
      const ssize_t out = splice(pipe_[0], nullptr, null_, nullptr, count, 0);
      if (out > 0) {
        count -= static_cast<std::size_t>(out);
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      char scratch[4096];
      while (count > 0) {
        const ssize_t got = read(pipe_[0], scratch, count < sizeof scratch ? count : sizeof scratch);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        count -= static_cast<std::size_t>(got);
      }
      refuse();
    }
    return true;
  }

  void refuse() {
    refused_ = true;
    closeAll();
  }

  void closeAll() {
    for (int* fd : {&pipe_[0], &pipe_[1], &null_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  static constexpr std::size_t kWantedCapacity = 1 << 20;
  int pipe_[2] = {-1, -1};
  int null_ = -1;
  std::size_t capacity_ = 0;
  bool refused_ = false;
};
