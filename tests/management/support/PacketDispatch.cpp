/*
 * Makes packets from raw bytes, runs those read from a TLS client through the handler table, and
 * cuts a byte string into packets at their headers.
 */
#include "management/support/PacketDispatch.h"

#include "management/ServerConnection.h"
#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"

#include <cstring>

std::string packetBytes(std::int16_t type, std::int32_t length, const std::string& body) {
  return packetHeaderBytes(type, length) + body;
}

std::vector<int> dispatchPackets(SSL* client, int count) {
  std::vector<int> results;
  for (int n = 0; n < count; ++n) {
    ManagementPacketHeader header{};
    if (sslReceiveExactly(client, &header, sizeof header, 5) != static_cast<std::int32_t>(sizeof header) ||
        checksumPacketHeader(header) != header.checksum) {
      results.push_back(-1);
      break;
    }
    const ManagementPacketHandler handler = findPacketHandler(header.type);
    // Just the header has been read here, so a body is still in the stream for the handler to
    // take.
    results.push_back(handler != nullptr ? handler(client, header) : -1);
    if (results.back() != 0) break;
  }
  return results;
}

std::vector<SentPacket> splitPackets(const std::string& bytes, std::string* rest) {
  std::vector<SentPacket> packets;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(ManagementPacketHeader)) {
    SentPacket packet{};
    std::memcpy(&packet.header, bytes.data() + at, sizeof packet.header);
    // A negative length counts as no body; cast straight to size_t it would be huge and end the
    // split.
    const std::size_t length = packet.header.length < 0 ? 0 : static_cast<std::size_t>(packet.header.length);
    if (bytes.size() - at - sizeof packet.header < length) break;
    packet.body = bytes.substr(at + sizeof packet.header, length);
    at += sizeof packet.header + length;
    packets.push_back(std::move(packet));
  }
  // `at` stands after the last whole packet, so a cut-off header or body goes to the caller.
  if (rest != nullptr) *rest = bytes.substr(at);
  return packets;
}
