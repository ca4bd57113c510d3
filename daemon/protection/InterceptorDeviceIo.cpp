/*
 * Moves whole packets and small files through the device-call table, where one read may hand out
 * less than was asked. Each loop repeats a read that a signal interrupted and takes a count larger
 * than the request as a failure, so offsets and remaining lengths cannot run past their end.
 */
#include "protection/InterceptorDeviceIo.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace interceptor_device {

bool readFully(const InterceptorDeviceCalls& calls, int fd, void* buffer, std::uint64_t length) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    const ssize_t got = calls.read(calls.context, fd, out + done, ask);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes before the length is reached counts as failure; a length of 0 succeeds
    // without any read.
    if (got <= 0 || static_cast<std::uint64_t>(got) > ask) return false;
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

void skipBytes(const InterceptorDeviceCalls& calls, int fd, std::uint64_t length) {
  std::uint8_t scratch[16384];
  while (length > 0) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof scratch));
    const ssize_t got = calls.read(calls.context, fd, scratch, ask);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::uint64_t>(got) > ask) return;
    length -= static_cast<std::uint64_t>(got);
  }
}

bool readSmallFile(const InterceptorDeviceCalls& calls, const std::string& path, std::string& out, std::size_t limit) {
  const int fd = calls.open(calls.context, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char piece[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = calls.read(calls.context, fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || static_cast<std::size_t>(got) > sizeof piece) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // Checked before the append, so `out` never grows past the limit and a file of exactly `limit`
    // bytes passes. On failure `out` keeps the pieces read so far.
    if (out.size() + static_cast<std::size_t>(got) > limit) {
      ok = false;
      break;
    }
    out.append(piece, static_cast<std::size_t>(got));
  }
  calls.close(calls.context, fd);
  return ok;
}

}  // namespace interceptor_device
