/*
 * Talks to two device nodes through the current call table: one delivers vetting requests and
 * takes the answers, the other switches process exclusion on and off. A vetting descriptor is
 * registered and given its wait timeout when opened. Each request is then read into a heap block,
 * answered by the vetting id inside that block and released with freeVettingRequest, so the block
 * must stay alive until the response is sent.
 */
#include "protection/InterceptorDeviceClient.h"
#include "protection/InterceptorDeviceIo.h"

#include "foundation/BoundedReader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using namespace interceptor_device;

namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The device descriptors must not outlive the daemon in a program it starts: a registered
// client that nobody reads would keep requests waiting.
int openDeviceNode(const InterceptorDeviceCalls& calls, char* path) {
  // Takes over the path, which must come from malloc because free releases it; a null path gives
  // -1 without an open.
  const std::unique_ptr<char, FreeDeleter> owned(path);
  if (!owned) return -1;
  const int fd = calls.open(calls.context, owned.get(), O_RDWR | O_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

// The close may overwrite errno, and the caller needs the value left by the ioctl that failed.
void closeKeepingErrno(const InterceptorDeviceCalls& calls, int fd) {
  const int saved = errno;
  calls.close(calls.context, fd);
  errno = saved;
}

}  // namespace

int openVettingClient(std::uint32_t group, std::uint32_t timeoutMs) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  const int fd = openDeviceNode(calls, vettingClientDevicePath());
  if (fd < 0) return -1;
  TirnPacket_Register registration;
  registration.header = packetHeader(TIRN_PKT_REG, sizeof registration);
  registration.group = group;
  TirnPacket_SetWaitTimeout timeout;
  timeout.header = packetHeader(TIRN_PKT_SETVETTIMEOUT, sizeof timeout);
  timeout.timeout_ms = timeoutMs;
  // The timeout is sent only once registration has succeeded; if either call fails, the descriptor
  // is closed, so no half-configured client is returned.
  if (calls.ioctl(calls.context, fd, TIRN_VC_IOCTL_REGISTER, &registration) < 0 ||
      calls.ioctl(calls.context, fd, TIRN_VC_IOCTL_SETWAITTIMEOUT, &timeout) < 0) {
    closeKeepingErrno(calls, fd);
    return -1;
  }
  return fd;
}

void closeVettingClient(int fd) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  TirnPacket_Deregister deregistration;
  deregistration.header = packetHeader(TIRN_PKT_DEREG, sizeof deregistration);
  calls.ioctl(calls.context, fd, TIRN_VC_IOCTL_DEREGISTER, &deregistration);
  calls.close(calls.context, fd);
}

std::uint8_t* readVettingRequest(int fd) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  std::uint8_t header[sizeof(TirnProtocolHeader)];
  if (!readFully(calls, fd, header, sizeof header)) return nullptr;
  const std::uint32_t payloadLength = BoundedReader(header, sizeof header).le32(8);
  if (payloadLength > kVettingRequestPayloadLimit) {
    // The payload is skipped so that the next read starts at a header and not inside this message.
    // A length equal to the limit is still accepted.
    skipBytes(calls, fd, payloadLength);
    errno = EMSGSIZE;
    return nullptr;
  }
  const std::uint64_t total = std::uint64_t{sizeof header} + payloadLength;
  auto* block = static_cast<std::uint8_t*>(::operator new(static_cast<std::size_t>(total), std::nothrow));
  if (!block) {
    skipBytes(calls, fd, payloadLength);
    errno = ENOMEM;
    return nullptr;
  }
  if (!readFully(calls, fd, block + sizeof header, payloadLength)) {
    ::operator delete(block);
    return nullptr;
  }
  std::memcpy(block, header, sizeof header);
  return block;
}

std::uint8_t* readVettingRequestTimed(int fd, int timeoutMs) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  const int saved = calls.fcntl(calls.context, fd, F_GETFL, 0);
  if (saved < 0) return nullptr;
  std::uint8_t* request = nullptr;
  // Another reader may take the request between the poll and the read; with O_NONBLOCK that read
  // can fail instead of waiting past the timeout.
  if (calls.fcntl(calls.context, fd, F_SETFL, saved | O_NONBLOCK) == 0) {
    struct pollfd ready;
    ready.fd = fd;
    ready.events = POLLIN;
    ready.revents = 0;
    int polled;
    // A signal restarts the wait with the full timeout: interrupted after 300 of 1000 ms, it can
    // last 1300 ms in all.
    do polled = calls.poll(calls.context, &ready, 1, timeoutMs);
    while (polled < 0 && errno == EINTR);
    if (polled > 0 && (ready.revents & POLLIN)) request = readVettingRequest(fd);
  }
  // Restoring the flags may change errno, which must still describe the earlier failure.
  const int kept = errno;
  calls.fcntl(calls.context, fd, F_SETFL, saved);
  errno = kept;
  return request;
}

// Pairs with the ::operator new in readVettingRequest; a null request is allowed.
void freeVettingRequest(int, std::uint8_t* request) { ::operator delete(request); }

ssize_t sendVettingResponse(int fd, const std::uint8_t* request, std::int32_t response) {
  std::uint32_t vettingId = 0;
  if (request) {
    // The block is exactly as long as its header says: the vetting id must lie inside it.
    const std::uint32_t payloadLength = BoundedReader(request, sizeof(TirnProtocolHeader)).le32(8);
    // The sum is made in 64 bits, so a length near 4 GiB cannot wrap to a small block.
    const BoundedReader whole(request, std::uint64_t{sizeof(TirnProtocolHeader)} + payloadLength);
    // The id is read at its offset in the response packet, so a request must carry it in the same
    // place; a payload too short to reach it ends in EINVAL.
    if (!whole.readLE32(offsetof(TirnPacket_VettingResponse, vettingID), vettingId)) request = nullptr;
  }
  if (!request) {
    errno = EINVAL;
    return -1;
  }
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  TirnPacket_VettingResponse packet;
  packet.header = packetHeader(TIRN_PKT_VETRESPONSE, sizeof packet);
  packet.vettingID = vettingId;
  // The bits are kept: -1 goes out as 0xFFFFFFFF.
  packet.response = static_cast<std::uint32_t>(response);
  packet.errorCode = 0;
  return calls.write(calls.context, fd, &packet, sizeof packet);
}

int openProcessExclusion() {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  const int fd = openDeviceNode(calls, processExclusionDevicePath());
  if (fd < 0) return -1;
  // Going active then idle proves both ioctls work before a worker relies on them.
  if (setProcessExclusionActive(fd) < 0 || setProcessExclusionIdle(fd) < 0) {
    closeKeepingErrno(calls, fd);
    return -1;
  }
  return fd;
}

// openProcessExclusion leaves the descriptor idle, so a worker has to make this call before it
// relies on the exclusion.
int setProcessExclusionActive(int fd) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  return calls.ioctl(calls.context, fd, TIRN_PE_IOCTL_ACTIVE, nullptr);
}

int setProcessExclusionIdle(int fd) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  return calls.ioctl(calls.context, fd, TIRN_PE_IOCTL_IDLE, nullptr);
}

int closeProcessExclusion(int fd) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  return calls.close(calls.context, fd);
}
