// The framing every management packet shares, in both directions: a 7-byte header, then a body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

typedef struct ssl_st SSL;

#pragma pack(push, 1)
struct ManagementPacketHeader {
  std::int16_t type;
  std::int32_t length;
  std::uint8_t checksum;
};
#pragma pack(pop)
static_assert(sizeof(ManagementPacketHeader) == 7);
static_assert(offsetof(ManagementPacketHeader, type) == 0);
static_assert(offsetof(ManagementPacketHeader, length) == 2);
static_assert(offsetof(ManagementPacketHeader, checksum) == 6);

// Idle time-out of every body read, in seconds.
constexpr std::int32_t kBodyIdleSeconds = 60;
// A body held in memory is never larger than this; a handler whose body goes to a file streams
// it under a cap of its own.
constexpr std::int32_t kMaxBodyInMemory = 16 * 1024 * 1024;

// The low 8 bits of the sum of the six type and length bytes.
std::uint8_t checksumPacketHeader(const ManagementPacketHeader& header);
ManagementPacketHeader makePacketHeader(std::int16_t type, std::int32_t length);

// Appends a value's bytes as the machine holds them (little-endian), as bodies carry numbers.
template <typename T>
void appendWireValue(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// A reply header; a value reply's value follows as a send of its own. What the sends return
// is not looked at: a broken line shows at the next header read.
void sendPacketHeader(SSL* tls, std::int16_t type, std::int32_t length);
void sendInt32Reply(SSL* tls, std::int16_t type, std::int32_t value);
void sendByteReply(SSL* tls, std::int16_t type, std::uint8_t value);

enum class BodyRead {
  Complete,
  Refused,    // negative or over the cap: nothing was read or allocated
  Short,      // the line broke or went quiet before the end
  Unwritten,  // read whole, so the stream is in step, but a write to the file failed
};

// Reads a body of `length` bytes whole into memory, at most kMaxBodyInMemory.
BodyRead receiveBody(SSL* tls, std::int32_t length, std::string& body);

// Streams a body of `length` bytes into an open descriptor in 64 KiB pieces, at most
// `maxLength`. After a failed write (or with no descriptor, fd -1) the rest of the body is read
// and dropped, so the stream stays in step: Unwritten.
BodyRead receiveBodyToFile(SSL* tls, std::int64_t length, int fd, std::int64_t maxLength);

// Reads `length` bytes of JSON and copies the members of its top-level object into `out`.
// False without reading when out is null, when the length is refused, or when the body comes
// up short ("ERROR at receiving data, code: %d"); a text that is no object gives an empty
// object and true.
bool receiveJsonBody(SSL* tls, std::int32_t length, nlohmann::json* out);

// Sends value as indented JSON (non-ASCII characters as they are) under a header of `type`.
void sendJsonPacket(SSL* tls, const nlohmann::json& value, std::int16_t type);
