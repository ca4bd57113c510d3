// Reading and writing packets through the device-call table; shared by the parts of the device
// client, not used outside it.
#pragma once

#include "protection/InterceptorDeviceCalls.h"

#include "tirn-vettingclient.h"

#include <cstdint>
#include <string>

namespace interceptor_device {

// The configuration-tree root found through the current table, or null.
const std::string* cachedConfigurationTreeRoot();
void cacheConfigurationTreeRoot(const std::string* root);

// Reads exactly `length` bytes, over as many reads as the device hands them out in. False on a
// failed read or when the device has no more to give.
bool readFully(const InterceptorDeviceCalls& calls, int fd, void* buffer, std::uint64_t length);

// Reads and drops `length` bytes: a packet refused half-way is still read to its end, so that
// the device's next read starts at the next packet.
void skipBytes(const InterceptorDeviceCalls& calls, int fd, std::uint64_t length);

// A whole small file read through the table; false when it cannot be opened or read, or is
// larger than `limit`.
bool readSmallFile(const InterceptorDeviceCalls& calls, const std::string& path, std::string& out, std::size_t limit);

// The header of a packet the daemon builds: its type, the protocol version and the bytes that
// follow the header.
inline TirnProtocolHeader packetHeader(std::uint32_t type, std::uint64_t packetSize) {
  TirnProtocolHeader header;
  header.type = type;
  header.version = TIRN_PROTOCOL_VERSION;
  header.payloadLength = static_cast<std::uint32_t>(packetSize - sizeof(TirnProtocolHeader));
  return header;
}

}  // namespace interceptor_device
