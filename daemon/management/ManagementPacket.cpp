/*
 * Sends and receives management packets over TLS, each a fixed header and then its content.
 * Senders build the header with its checksum and write the content separately. Receivers take a
 * length already read from a header, check it against a cap before reading or allocating, and then
 * read exactly that many bytes. A refused length leaves the body unread in the stream.
 */
#include "management/ManagementPacket.h"

#include "foundation/Log.h"
#include "transfer/ExactTransfer.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

constexpr std::int32_t kFilePiece = 65536;

void logRefusedBody(std::int64_t length) {
  std::fprintf(stderr, "%s | ERROR | Refused a packet body of %lld bytes\n", logTimestamp(),
               static_cast<long long>(length));
}

}  // namespace

// Byte 6, the checksum itself, is left out of the sum, so the field may hold anything on entry.
// Type 5091 (0x13E3) with length 0 gives 0xE3 + 0x13 = 0xF6.
std::uint8_t checksumPacketHeader(const ManagementPacketHeader& header) {
  unsigned char bytes[sizeof header];
  std::memcpy(bytes, &header, sizeof header);
  unsigned sum = 0;
  for (int i = 0; i < 6; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

ManagementPacketHeader makePacketHeader(std::int16_t type, std::int32_t length) {
  ManagementPacketHeader header{type, length, 0};
  header.checksum = checksumPacketHeader(header);
  return header;
}

void sendPacketHeader(SSL* tls, std::int16_t type, std::int32_t length) {
  const ManagementPacketHeader header = makePacketHeader(type, length);
  sslSendExactly(tls, &header, sizeof header);
}

void sendInt32Reply(SSL* tls, std::int16_t type, std::int32_t value) {
  // The header announces length 0 although four bytes follow, so the receiver must know from the
  // type that a value comes next.
  sendPacketHeader(tls, type, 0);
  sslSendExactly(tls, &value, sizeof value);
}

void sendByteReply(SSL* tls, std::int16_t type, std::uint8_t value) {
  sendPacketHeader(tls, type, 0);
  sslSendExactly(tls, &value, sizeof value);
}

BodyRead receiveBody(SSL* tls, std::int32_t length, std::string& body) {
  body.clear();
  if (length < 0 || length > kMaxBodyInMemory) {
    logRefusedBody(length);
    return BodyRead::Refused;
  }
  body.resize(static_cast<std::size_t>(length));
  const std::int32_t got = sslReceiveExactly(tls, body.data(), length, kBodyIdleSeconds);
  if (got != length) {
    // Drops the partly filled buffer, so body has content only when the result is Complete.
    body.clear();
    return BodyRead::Short;
  }
  return BodyRead::Complete;
}

BodyRead receiveBodyToFile(SSL* tls, std::int64_t length, int fd, std::int64_t maxLength) {
  if (length < 0 || length > maxLength) {
    logRefusedBody(length);
    return BodyRead::Refused;
  }
  std::unique_ptr<char[]> piece(new char[kFilePiece]);
  // Without a descriptor this starts false, and the loop below then only reads and drops.
  bool written = fd >= 0;
  for (std::int64_t left = length; left > 0;) {
    const auto wanted = static_cast<std::int32_t>(left < kFilePiece ? left : kFilePiece);
    // A short read ends the call at once, but pieces already written stay in the file; cleaning up
    // is left to the caller.
    if (sslReceiveExactly(tls, piece.get(), wanted, kBodyIdleSeconds) != wanted) return BodyRead::Short;
    left -= wanted;
    for (std::int32_t done = 0; written && done < wanted;) {
      // write may take less than asked, so the rest of the piece is offered again from done
      // onwards.
      const ssize_t put = write(fd, piece.get() + done, static_cast<std::size_t>(wanted - done));
      if (put <= 0)
        written = false;
      else
        done += static_cast<std::int32_t>(put);
    }
  }
  return written ? BodyRead::Complete : BodyRead::Unwritten;
}

bool receiveJsonBody(SSL* tls, std::int32_t length, nlohmann::json* out) {
  if (out == nullptr) return false;
  if (length < 0 || length > kMaxBodyInMemory) {
    logRefusedBody(length);
    return false;
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  const std::int32_t got = sslReceiveExactly(tls, text.data(), length, kBodyIdleSeconds);
  if (got < length) {
    std::fprintf(stderr, "%s | ERROR | ERROR at receiving data, code: %d\n", logTimestamp(), got);
    return false;
  }
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so adds no members.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  // An object passed in keeps its members unless the body names the same key; any other kind of
  // value is replaced by an empty object.
  if (!out->is_object()) *out = nlohmann::json::object();
  if (parsed.is_object())
    for (const auto& [key, value] : parsed.items()) (*out)[key] = value;
  return true;
}

void sendJsonPacket(SSL* tls, const nlohmann::json& value, std::int16_t type) {
  // Indented, with non-ASCII characters left as they are; text that is no valid UTF-8 is
  // replaced rather than ending the connection's thread with an exception.
  const std::string text = value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  // The length counts the bytes of the UTF-8 text, not its characters.
  sendPacketHeader(tls, type, static_cast<std::int32_t>(text.size()));
  sslSendExactly(tls, text.data(), static_cast<std::int32_t>(text.size()));
}
