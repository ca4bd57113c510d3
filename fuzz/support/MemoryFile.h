#pragma once

// The input as an anonymous file, for entries that read a descriptor as a scan does: its
// descriptor (to close) with the offset at 0, or -1 when it cannot be made.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

inline int memoryFileOf(const std::uint8_t* data, std::size_t size, const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written != size || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
