// Access to the file a vetting request is about, over the request's vetting-client descriptor:
// the daemon writes a stream packet and, where the operation answers, reads one stream-data
// packet back. The reply's own fields are never trusted to size a copy.
#include "protection/InterceptorDeviceClient.h"
#include "protection/InterceptorDeviceIo.h"

#include "foundation/BoundedReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

using namespace interceptor_device;

namespace {

constexpr std::uint32_t kStreamSizeFieldLength = sizeof(TirnPacket_StreamData) - sizeof(TirnProtocolHeader);

template <typename Packet>
bool writeWhole(const InterceptorDeviceCalls& calls, int fd, const Packet& packet) {
  return calls.write(calls.context, fd, &packet, sizeof packet) == static_cast<ssize_t>(sizeof packet);
}

// Reads one stream-data reply: its header, its size and, for a read, the data into `data`.
// The reply must be a stream-data packet whose length is exactly the size field plus, for a
// read, `size` data bytes no more than `capacity`. Anything else is read past to the end of the
// packet and refused.
bool readStreamReply(const InterceptorDeviceCalls& calls, int fd, std::uint64_t& size, void* data,
                     std::uint64_t capacity) {
  std::uint8_t head[sizeof(TirnPacket_StreamData)];
  if (!readFully(calls, fd, head, sizeof(TirnProtocolHeader))) return false;
  const BoundedReader header(head, sizeof head);
  const std::uint32_t type = header.le32(0);
  const std::uint32_t payloadLength = header.le32(8);
  if (type != TIRN_PKT_STREAMDATA || payloadLength < kStreamSizeFieldLength) {
    skipBytes(calls, fd, payloadLength);
    return false;
  }
  if (!readFully(calls, fd, head + sizeof(TirnProtocolHeader), kStreamSizeFieldLength)) return false;
  size = header.le64(offsetof(TirnPacket_StreamData, size));
  const std::uint64_t rest = payloadLength - kStreamSizeFieldLength;
  const std::uint64_t expected = data ? size : 0;
  if (rest != expected || (data && size > capacity)) {
    skipBytes(calls, fd, rest);
    return false;
  }
  return !data || readFully(calls, fd, data, size);
}

// Writes a packet that is answered and reads the answer's size.
template <typename Packet>
std::int32_t askStreamSize(int fd, const Packet& packet) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  std::uint64_t size = 0;
  if (!writeWhole(calls, fd, packet) || !readStreamReply(calls, fd, size, nullptr, 0)) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

template <typename Packet>
ssize_t sendStreamPacket(int fd, const Packet& packet) {
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  return calls.write(calls.context, fd, &packet, sizeof packet);
}

}  // namespace

std::int32_t vettingStreamLength(int fd) {
  TirnProtocolHeader packet = packetHeader(TIRN_PKT_STREAMLENGTH, sizeof(TirnProtocolHeader));
  return askStreamSize(fd, packet);
}

ssize_t vettingStreamSeek(int fd, std::uint32_t offset, std::uint32_t mode) {
  TirnPacket_StreamSeek packet;
  packet.header = packetHeader(TIRN_PKT_STREAMSEEK, sizeof packet);
  packet.offset = static_cast<std::int64_t>(offset);
  packet.mode = mode;
  return sendStreamPacket(fd, packet);
}

ssize_t vettingStreamRead(int fd, void* buffer, std::uint32_t size) {
  if (!buffer && size > 0) {
    errno = EINVAL;
    return -1;
  }
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  TirnPacket_StreamRead packet;
  packet.header = packetHeader(TIRN_PKT_STREAMREAD, sizeof packet);
  packet.size = size;
  // A reply of size 0 carries no data; the scratch byte only marks that data may follow.
  std::uint8_t none = 0;
  std::uint64_t got = 0;
  if (!writeWhole(calls, fd, packet) || !readStreamReply(calls, fd, got, buffer ? buffer : &none, size)) return -1;
  return static_cast<ssize_t>(got);
}

std::int32_t vettingStreamWrite(int fd, const void* data, std::uint32_t length) {
  const std::uint64_t total = std::uint64_t{sizeof(TirnPacket_StreamWrite)} + length;
  if ((!data && length > 0) || total - sizeof(TirnProtocolHeader) > 0xFFFFFFFFu) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::uint8_t> packet;
  try {
    packet.resize(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  TirnPacket_StreamWrite head;
  head.header = packetHeader(TIRN_PKT_STREAMWRITE, total);
  head.size = length;
  std::memcpy(packet.data(), &head, sizeof head);
  if (length > 0) std::memcpy(packet.data() + sizeof head, data, length);
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  // One write: the device takes a packet per write.
  if (calls.write(calls.context, fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return -1;
  std::uint64_t size = 0;
  if (!readStreamReply(calls, fd, size, nullptr, 0)) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

ssize_t vettingStreamUnlinkFile(int fd) {
  TirnPacket_StreamUnlinkFile packet;
  packet.header = packetHeader(TIRN_PKT_STREAMUNLINKFILE, sizeof packet);
  return sendStreamPacket(fd, packet);
}

ssize_t vettingStreamTruncate(int fd, std::uint32_t length) {
  TirnPacket_StreamTruncate packet;
  packet.header = packetHeader(TIRN_PKT_STREAMTRUNCATE, sizeof packet);
  packet.length = length;
  return sendStreamPacket(fd, packet);
}

std::int64_t dumpVettingStream(int fd) {
  constexpr std::uint32_t kPiece = 4096;
  constexpr std::int64_t kDumpLimit = 65536;
  char piece[kPiece + 1];
  std::int64_t total = 0;
  while (total < kDumpLimit) {
    const ssize_t got = vettingStreamRead(fd, piece, kPiece);
    if (got < 0) break;
    piece[got] = '\0';
    std::printf("**** %s\n", piece);
    total += got;
    if (got < static_cast<ssize_t>(kPiece)) break;
  }
  std::fflush(stdout);
  return total;
}
