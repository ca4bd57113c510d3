// The client end of a TLS pair as the connection loop drives it: read a header, hand the packet
// to the table's handler, and so on, so that tests see whether a handler leaves the stream in
// step for the packet after it.
#pragma once

#include "management/ManagementPacket.h"

#include <cstdint>
#include <string>
#include <vector>

// The bytes of a packet: its header (checksum filled in) and its body.
std::string packetBytes(std::int16_t type, std::int32_t length, const std::string& body = {});

// Reads `count` packets from the client end and runs their handlers; the handlers' results in
// order. Stops early (the result -1) at a header that cannot be read whole, has a bad checksum
// or names no handler, and after a handler that ends the connection.
std::vector<int> dispatchPackets(SSL* client, int count);

// The packets a handler sent, split at their headers; what does not add up stays in `rest`.
struct SentPacket {
  ManagementPacketHeader header;
  std::string body;
};
std::vector<SentPacket> splitPackets(const std::string& bytes, std::string* rest = nullptr);
