/*
 * Exercises the helpers that frame, send and read management packets, comparing what crosses a TLS
 * pair with known bytes. For sending, a helper writes to the client end and the fixture reads the
 * server end back; for receiving, the server end supplies bytes and the helper reads them from the
 * client end. Within a test the stream position is shared state, so the order of sends and reads
 * matters: bytes one call leaves behind go to the next. Several tests therefore end with a short
 * marker such as "next", which arrives intact only if the calls before it took exactly their own
 * bytes.
 */
#include "management/ManagementPacket.h"

#include "common/TempDir.h"
#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

namespace {

class ManagementPacketTest : public CertificateSuite {
 protected:
  // What the server end reads next, up to `count` bytes within a few seconds.
  static std::string serverReads(TlsPair& tls, int count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const std::int32_t got = sslReceiveExactly(tls.server, bytes.data(), count, 5);
    // A result of zero or less becomes an empty string, so the zero padding from the allocation
    // can't pass for received data.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }
};

// A reply of length 0 carries the low byte of the sum of its two type bytes.
TEST_F(ManagementPacketTest, HeaderChecksumsOfTheFixedReplies) {
  // For example 5004 is 0x138C, and 0x13 + 0x8C = 19 + 140 = 159.
  const struct {
    std::int16_t type;
    std::uint8_t checksum;
  } cases[] = {{5004, 159}, {5017, 172}, {5021, 176}, {5034, 189}, {5039, 194}, {5044, 199}, {5046, 201}, {5052, 207}};
  for (const auto& c : cases) EXPECT_EQ(makePacketHeader(c.type, 0).checksum, c.checksum) << c.type;

  // The bytes on the wire: type and length little-endian, then the checksum.
  const ManagementPacketHeader header = makePacketHeader(5049, 0);
  // Two bytes of type, four of length and one of checksum; padding inside the header struct would
  // shift the later fields and fail the comparison.
  unsigned char bytes[7];
  std::memcpy(bytes, &header, sizeof bytes);
  const unsigned char expected[7] = {0xb9, 0x13, 0, 0, 0, 0, 0xcc};
  EXPECT_EQ(std::memcmp(bytes, expected, 7), 0);
  EXPECT_EQ(checksumPacketHeader(makePacketHeader(4999, 0)), 0x9a);
  // The sum is 6 * 255 = 1530 = 0x5FA, of which only the low byte is kept.
  EXPECT_EQ(makePacketHeader(-1, -1).checksum, 0xFA);  // six 0xFF bytes
}

TEST_F(ManagementPacketTest, ValueRepliesAreAHeaderOfLengthZeroThenTheValue) {
  TlsPair tls(certificates());
  sendInt32Reply(tls.client, 5004, 0x01020304);
  // The explicit count of 11 is needed because the literal holds zero bytes, at which a plain C
  // string would end. The value follows in little-endian order and isn't counted in the header's
  // length.
  EXPECT_EQ(serverReads(tls, 11), std::string("\x8c\x13\0\0\0\0\x9f\x04\x03\x02\x01", 11));
  sendByteReply(tls.client, 5044, 1);
  EXPECT_EQ(serverReads(tls, 8), std::string("\xb4\x13\0\0\0\0\xc7\x01", 8));
}

// Refused lengths are refused before anything is read or allocated: the stream's next bytes
// are still there and the body holds no memory.
TEST_F(ManagementPacketTest, BodyReaderRefusesNegativeAndOversizedLengths) {
  TlsPair tls(certificates());
  ASSERT_TRUE(tls.serverSends("next"));
  for (std::int32_t length : {-1, INT_MIN, kMaxBodyInMemory + 1, INT_MAX}) {
    std::string body;
    EXPECT_EQ(receiveBody(tls.client, length, body), BodyRead::Refused) << length;
    // Compared with a fresh string rather than with 0, since an empty std::string may have
    // built-in capacity.
    EXPECT_EQ(body.capacity(), std::string().capacity()) << length;
    nlohmann::json json;
    EXPECT_FALSE(receiveJsonBody(tls.client, length, &json)) << length;
  }
  TempDir directory;
  const int fd = open(directory.file("body").c_str(), O_WRONLY | O_CREAT, 0600);
  // The descriptor is open and valid, so the refusal comes from the length alone: 5 is one past
  // the limit of 4 passed last.
  EXPECT_EQ(receiveBodyToFile(tls.client, 5, fd, 4), BodyRead::Refused);
  EXPECT_EQ(receiveBodyToFile(tls.client, -5, fd, 4), BodyRead::Refused);
  close(fd);

  std::string body;
  EXPECT_EQ(receiveBody(tls.client, 4, body), BodyRead::Complete);
  EXPECT_EQ(body, "next");
}

// A file-bound body streams to disk in pieces, larger than any one read.
TEST_F(ManagementPacketTest, FileBodiesStreamToDiskAndShortOnesSaySo) {
  TempDir directory;
  std::string payload(300000, '\0');
  // The pattern repeats only every 256 bytes, so most lost, repeated or misplaced pieces would
  // show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  TlsPair tls(certificates());
  // Sending from a second thread lets the client drain the stream meanwhile; on one thread, a send
  // larger than the transport's buffers could block with nobody reading.
  std::thread writer([&] { EXPECT_TRUE(tls.serverSends(payload + "tail")); });
  int fd = open(directory.file("body").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(receiveBodyToFile(tls.client, static_cast<std::int64_t>(payload.size()), fd, 1 << 20), BodyRead::Complete);
  close(fd);
  // Joined before the server end is used again below, so two threads never send on it at once.
  writer.join();
  std::ifstream in(directory.file("body"), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == payload);
  std::string tail;
  EXPECT_EQ(receiveBody(tls.client, 4, tail), BodyRead::Complete);
  EXPECT_EQ(tail, "tail");

  // Without a file to write to, the body is still read whole, so what follows stays in step.
  ASSERT_TRUE(tls.serverSends("dropped" + std::string("next")));
  EXPECT_EQ(receiveBodyToFile(tls.client, 7, -1, 100), BodyRead::Unwritten);
  EXPECT_EQ(receiveBody(tls.client, 4, tail), BodyRead::Complete);
  EXPECT_EQ(tail, "next");

  // The peer goes after 3 of 10 bytes.
  ASSERT_TRUE(tls.serverSends("abc"));
  tls.serverCloses();
  fd = open(directory.file("short").c_str(), O_WRONLY | O_CREAT, 0600);
  // The length 10 is within the limit of 100, so the outcome reflects the missing 7 bytes and not
  // a refusal.
  EXPECT_EQ(receiveBodyToFile(tls.client, 10, fd, 100), BodyRead::Short);
  close(fd);
}

TEST_F(ManagementPacketTest, JsonBodiesMergeObjectsAndReportShortReads) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
    nlohmann::json result;
  } cases[] = {
      {"object", R"({"a":1,"b":"x"})", true, {{"keep", true}, {"a", 1}, {"b", "x"}}},
      {"array", "[1,2]", true, {{"keep", true}}},
      {"not JSON", "{oops", true, {{"keep", true}}},
      {"empty", "", true, {{"keep", true}}},
  };
  // True means the body was read whole, not that it was usable: the array, the malformed text and
  // the empty body all return true and leave "keep" alone.
  for (const Case& c : cases) {
    TlsPair tls(certificates());
    ASSERT_TRUE(tls.serverSends(c.text));
    nlohmann::json out = {{"keep", true}};
    EXPECT_EQ(receiveJsonBody(tls.client, static_cast<std::int32_t>(c.text.size()), &out), c.expected) << c.name;
    EXPECT_EQ(out, c.result) << c.name;
  }

  TlsPair tls(certificates());
  // Nothing has been sent yet, so this call has no body to read and must fail on the null output.
  EXPECT_FALSE(receiveJsonBody(tls.client, 4, nullptr));
  ASSERT_TRUE(tls.serverSends("{\"a\""));
  tls.serverCloses();
  // Capture has to start before the failing call, because the error line is written during it.
  testing::internal::CaptureStderr();
  nlohmann::json out;
  EXPECT_FALSE(receiveJsonBody(tls.client, 10, &out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("| ERROR | ERROR at receiving data, code: 4\n"),
            std::string::npos);
}

TEST_F(ManagementPacketTest, JsonPacketsAreIndentedWithNonAsciiLeftAsItIs) {
  TlsPair tls(certificates());
  const nlohmann::json value = {{"name", "Zoë"}, {"n", 2}};
  sendJsonPacket(tls.client, value, 5050);
  const std::string text = value.dump(4);
  // Guards the expected text itself: had dump escaped the character, the comparison below would no
  // longer show that it is sent unescaped.
  ASSERT_NE(text.find("Zoë"), std::string::npos);
  // The length counts UTF-8 bytes, not characters; "Zoë" takes four.
  const ManagementPacketHeader header = makePacketHeader(5050, static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(serverReads(tls, 7 + static_cast<int>(text.size())),
            std::string(reinterpret_cast<const char*>(&header), 7) + text);
}

}  // namespace
