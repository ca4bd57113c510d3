/*
 * Lays out request payloads field by field in little-endian order, leaves the header to
 * tirnPacket, and finds the reply to a given id among the packets written back.
 */
#include "protection/support/VettingRequests.h"

#include <cstring>

namespace {

// Overwrites in place and never grows the buffer, so offset + 4 must lie within it.
void put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  const Bytes le = le32Bytes(value);
  std::copy(le.begin(), le.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

Bytes fileRequest(const FileRequestFields& fields) {
  // Payload offsets are the packet's less the 12-byte header.
  Bytes payload(68 - 12, 0);
  put32(payload, 0, fields.vettingId);
  put32(payload, 4, fields.responseRequired);
  put32(payload, 44 - 12, static_cast<std::uint32_t>(fields.pid));
  put32(payload, 56 - 12, fields.operation);
  put32(payload, 60 - 12, fields.openFlags);
  put32(payload, 64 - 12, fields.mode);
  // Appended after the fixed 56 bytes, so the path begins at packet offset 68 whatever its length.
  payload.insert(payload.end(), fields.path.begin(), fields.path.end());
  payload.push_back(0);
  return tirnPacket(fields.type, payload);
}

Bytes plainRequest(std::uint32_t type, std::uint32_t vettingId, std::uint32_t responseRequired, std::size_t extra) {
  Bytes payload = le32Bytes(vettingId);
  const Bytes required = le32Bytes(responseRequired);
  payload.insert(payload.end(), required.begin(), required.end());
  payload.resize(payload.size() + extra, 0);
  return tirnPacket(type, payload);
}

std::optional<std::uint32_t> responseFor(const std::vector<Bytes>& writes, std::uint32_t vettingId) {
  for (const Bytes& write : writes) {
    std::uint32_t id = 0, response = 0;
    // Too short to be a full response, so it is skipped before its fields are read. The first
    // match wins if an id was answered twice.
    if (write.size() < 24) continue;
    std::memcpy(&id, write.data() + 12, 4);
    std::memcpy(&response, write.data() + 16, 4);
    if (id == vettingId) return response;
  }
  return std::nullopt;
}
