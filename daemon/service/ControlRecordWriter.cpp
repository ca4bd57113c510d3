#include "service/ControlRecordWriter.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPageSize = 4096;
// The zero run handed over per piece, passed as often as a record needs it. The control client
// drops a record's tail unread where the kernel lets it, and then the run's length made no
// measurable difference. A reader that copies each byte out of these pages pays for that copy
// more than for anything else in a record: a run small enough to stay in the reader's cache
// between records (a megabyte run does not) makes it markedly cheaper, while each page's
// reference count is then taken and dropped a few times per record instead of once, which costs
// the sender a little. Eight times per record measured best, of runs between 4 KiB and 1 MiB.
// The kernel pins each piece with one walk (a walk per page costs more than the rest of the
// pass).
constexpr std::size_t kZeroRun = 32 * kPageSize;
// Shorter zero runs are cheaper copied than passed through the pipe.
constexpr std::size_t kLeastPassedRun = 64 * 1024;
// Records a scan connection's socket may hold before the sender waits (the kernel doubles the
// figure asked for).
constexpr std::size_t kQueuedRecords = 16;
// Bytes handed to the pipe per call: a whole record's in one or two calls.
constexpr std::size_t kBytesPerCall = 256 * kPageSize;

// A run of zeros that nothing ever writes again: the socket may still hold references to it
// long after a record went, so it is read-only and lives as long as the process. Its pages are
// the process's own, faulted in before they are protected, rather than the system's shared
// zero page, which not every kernel passes on.
const void* zeroRun() {
  static const void* const run = [] {
    void* mapped = mmap(nullptr, kZeroRun, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return static_cast<const void*>(nullptr);
    for (std::size_t offset = 0; offset < kZeroRun; offset += kPageSize)
      static_cast<volatile unsigned char*>(mapped)[offset] = 0;
    if (mprotect(mapped, kZeroRun, PROT_READ) != 0) {
      munmap(mapped, kZeroRun);
      return static_cast<const void*>(nullptr);
    }
    return static_cast<const void*>(mapped);
  }();
  return run;
}

void closeBoth(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

ControlRecordWriter::~ControlRecordWriter() { closeBoth(pipe_); }

bool ControlRecordWriter::send(const ControlMessage& record, std::size_t zeroFrom) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  zeroFrom = std::min(zeroFrom, sizeof record);
  if (!sendCopied(bytes, zeroFrom)) return false;
  std::size_t done = zeroFrom;
  if (sizeof record - done >= kLeastPassedRun) {
    const long passed = sendZeroPages(sizeof record - done);
    if (passed < 0) return false;
    done += static_cast<std::size_t>(passed);
  }
  return sendCopied(bytes + done, sizeof record - done);
}

bool ControlRecordWriter::sendCopied(const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    // The peer going away must not raise SIGPIPE in a daemon that serves other clients.
    const ssize_t put = ::send(fd_, bytes, count, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool ControlRecordWriter::openPipe() {
  if (pipe_[0] >= 0) return true;
  if (pagesRefused_ || zeroRun() == nullptr || pipe2(pipe_, O_CLOEXEC) != 0) {
    pagesRefused_ = true;
    return false;
  }
  // Room for a whole record's pages; a smaller pipe only means more calls.
  fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kBytesPerCall));
  const int capacity = fcntl(pipe_[1], F_GETPIPE_SZ);
  if (capacity < static_cast<int>(kPageSize)) {
    closeBoth(pipe_);
    pagesRefused_ = true;
    return false;
  }
  pipeCapacity_ = std::min(static_cast<std::size_t>(capacity), kBytesPerCall);
  // The socket counts a passed page like a copied one, though it holds only a reference: room
  // for a few dozen records (no real memory beyond the one zero run) lets the scan run on
  // while the client is briefly held up. Root only; elsewhere the usual limit stays.
  const int room = static_cast<int>(kQueuedRecords * sizeof(ControlMessage));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  return true;
}

long ControlRecordWriter::sendZeroPages(std::size_t count) {
  if (!openPipe()) return 0;
  iovec runs[kBytesPerCall / kZeroRun];
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t chunk = std::min(count - sent, pipeCapacity_);
    std::size_t runCount = 0;
    for (std::size_t offset = 0; offset < chunk; offset += kZeroRun)
      runs[runCount++] = {const_cast<void*>(zeroRun()), std::min(kZeroRun, chunk - offset)};
    ssize_t inPipe;
    do inPipe = vmsplice(pipe_[1], runs, runCount, 0);
    while (inPipe < 0 && errno == EINTR);
    if (inPipe <= 0) {
      // Nothing of this chunk entered the pipe: the rest goes copied.
      closeBoth(pipe_);
      pagesRefused_ = true;
      return static_cast<long>(sent);
    }
    std::size_t left = static_cast<std::size_t>(inPipe);
    while (left > 0) {
      const ssize_t moved = splice(pipe_[0], nullptr, fd_, nullptr, left, SPLICE_F_MOVE);
      if (moved > 0) {
        left -= static_cast<std::size_t>(moved);
        sent += static_cast<std::size_t>(moved);
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && errno == EINVAL) {
        // A socket that takes no pages: what is still in the pipe is only zeros, so it
        // is dropped with the pipe and sent copied instead.
        closeBoth(pipe_);
        pagesRefused_ = true;
        return static_cast<long>(sent);
      }
      return -1;
    }
  }
  return static_cast<long>(sent);
}
