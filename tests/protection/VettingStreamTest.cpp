/*
 * Runs the client's stream calls against the fake device and checks both the packets they send and
 * what they make of the replies. A responder sees each packet the fake accepts, and what it
 * returns is queued for the client's next read. The fixture opens one client per test, and several
 * tests end by reading an ordinary request, which fails if a stream call left part of a reply
 * unread.
 */
#include "protection/InterceptorDeviceClient.h"
#include "protection/support/FakeInterceptorDevice.h"

#include "common/TempDir.h"

#include "tirn-vettingclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace {

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// The size field and the data are set separately, so a test can make them disagree: streamData(5)
// announces five bytes and carries none.
Bytes streamData(std::uint64_t size, const Bytes& data = {}) {
  return tirnPacket(TIRN_PKT_STREAMDATA, le64Bytes(size) + data);
}

// Reads in host order, which matches the packets on a little-endian machine. The packet must hold
// at least offset + 4 bytes.
std::uint32_t le32At(const Bytes& packet, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, packet.data() + offset, 4);
  return value;
}

class VettingStreamTest : public ::testing::Test {
 protected:
  // The fake accepts a descriptor only from the thread that opened it; gtest runs SetUp, the test
  // body and TearDown on the same one.
  void SetUp() override {
    fd = openVettingClient(0, 0);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { closeVettingClient(fd); }

  // Answers each stream packet that is answered (length, read, write) with `reply`.
  void answerWith(Bytes reply) {
    // The reply is captured by value because the responder outlives this call.
    device.setResponder([reply](const Bytes& written) {
      const std::uint32_t type = le32At(written, 0);
      if (type == TIRN_PKT_STREAMLENGTH || type == TIRN_PKT_STREAMREAD || type == TIRN_PKT_STREAMWRITE)
        return std::vector<Bytes>{reply};
      // A reply to a packet that expects none would stay queued and be taken for the answer to the
      // next call.
      return std::vector<Bytes>{};
    });
  }
  // The reads that follow find the device at a packet boundary.
  void expectInStep() {
    const Bytes request = tirnPacket(TIRN_PKT_FILEDETAIL, le32Bytes(77) + Bytes(30, 0x5a));
    // With the responder gone, the queue gains only the packet below. A byte left over from an
    // earlier reply would come out first and break the comparison.
    device.setResponder(nullptr);
    device.queuePacket(request);
    std::uint8_t* block = readVettingRequest(fd);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block, block + request.size()), request);
    freeVettingRequest(fd, block);
  }

  TempDir dir;
  // Declared after `dir`, whose path it needs while it is constructed; it is also destroyed before
  // the directory.
  FakeInterceptorDevice device{dir.path()};
  int fd = -1;
};

// Every packet the stream calls build, byte for byte; widened arguments are unsigned.
TEST_F(VettingStreamTest, PacketsAreBuiltExactly) {
  struct PacketCase {
    const char* name;
    std::function<void(int)> call;
    Bytes expected;
  };
  const Bytes payload = {'a', 'b', 'c'};
  // The high values show how arguments are widened: a seek to 0xFFFFFFF0 must go out as f0 ff ff
  // ff 00 00 00 00, where sign extension would fill the last four bytes with ff.
  const PacketCase cases[] = {
      {"Length", [](int f) { vettingStreamLength(f); }, tirnPacket(TIRN_PKT_STREAMLENGTH, {})},
      {"Seek", [](int f) { vettingStreamSeek(f, 0xFFFFFFF0u, 2); },
       tirnPacket(TIRN_PKT_STREAMSEEK, le64Bytes(0xFFFFFFF0u) + le32Bytes(2))},
      {"Read",
       [](int f) {
         char b[9];
         vettingStreamRead(f, b, sizeof b);
       },
       tirnPacket(TIRN_PKT_STREAMREAD, le32Bytes(9))},
      {"Write", [&](int f) { vettingStreamWrite(f, payload.data(), 3); },
       tirnPacket(TIRN_PKT_STREAMWRITE, le32Bytes(3) + payload)},
      {"Unlink", [](int f) { vettingStreamUnlinkFile(f); }, tirnPacket(TIRN_PKT_STREAMUNLINKFILE, {})},
      {"Truncate", [](int f) { vettingStreamTruncate(f, 0xFFFFFFFFu); },
       tirnPacket(TIRN_PKT_STREAMTRUNCATE, le64Bytes(0xFFFFFFFFu))},
  };
  answerWith(streamData(0));
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(fd);
    ASSERT_FALSE(device.writes().empty());
    EXPECT_EQ(device.writes().back(), c.expected);
  }
  // The loop looks only at the last write, so the count is what catches a call that sends an extra
  // packet.
  EXPECT_EQ(device.writes().size(), std::size(cases));
}

struct ReadCase {
  const char* name;
  Bytes reply;
  ssize_t expected;  // bytes read, or -1
};

// Must stay above the table, which copies it: globals of one source file are initialized in order
// of definition.
const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

const ReadCase kReadCases[] = {
    {"DataWithinTheAsk", streamData(5, kHello), 5},
    {"EmptyReply", streamData(0), 0},
    // Only the size field says more than asked: the data would run past the buffer.
    {"SizeAboveTheAsk", streamData(12, Bytes(12, 'x')), -1},
    // The size says 5 but the packet carries 3 data bytes.
    {"SizeDisagreesWithTheLength", tirnPacket(TIRN_PKT_STREAMDATA, le64Bytes(5) + Bytes{'h', 'e', 'l'}), -1},
    {"SizeWithoutItsData", streamData(5), -1},
    {"FailureReply", tirnPacket(TIRN_PKT_FAIL, le32Bytes(static_cast<std::uint32_t>(-5))), -1},
    {"TooShortForASize", tirnPacket(TIRN_PKT_STREAMDATA, Bytes{1, 2, 3}), -1},
};

class VettingStreamReadTest : public VettingStreamTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(VettingStreamReadTest, NeverWritesPastTheAsk) {
  const ReadCase& c = GetParam();
  answerWith(c.reply);
  std::uint8_t buffer[16];
  // No reply payload in the table contains 0xEE, so any byte the call stores is visible.
  std::memset(buffer, 0xEE, sizeof buffer);
  // Smaller than the buffer on purpose: the 12-byte reply would still fit in 16 bytes, so an
  // overrun shows up as changed bytes 8 to 11.
  constexpr std::uint32_t kAsk = 8;
  EXPECT_EQ(vettingStreamRead(fd, buffer, kAsk), c.expected);
  if (c.expected > 0) {
    EXPECT_EQ(Bytes(buffer, buffer + c.expected), Bytes(kHello.begin(), kHello.begin() + c.expected));
  }
  // After a failure the whole buffer must be untouched; after five bytes read, bytes 5 to 15.
  for (std::size_t i = c.expected > 0 ? static_cast<std::size_t>(c.expected) : 0; i < sizeof buffer; ++i)
    EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
  expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Cases, VettingStreamReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VettingStreamTest, LengthAndWriteAnswerTheLow32BitsOfTheSize) {
  // 0x100000005 needs 33 bits; its low 32 bits are 5.
  answerWith(streamData(0x100000005ull));
  EXPECT_EQ(vettingStreamLength(fd), 5);
  const Bytes data = {1, 2, 3};
  answerWith(streamData(3));
  EXPECT_EQ(vettingStreamWrite(fd, data.data(), 3), 3);
  // A size reply that carries data is the wrong length for these.
  answerWith(streamData(3, {1, 2, 3}));
  EXPECT_EQ(vettingStreamLength(fd), -1);
  expectInStep();
}

TEST_F(VettingStreamTest, DumpPrintsPiecesUntilAShortOneOrTheLimit) {
  struct DumpCase {
    std::size_t streamSize;
    std::int64_t total;
    std::size_t pieces;
  };
  // Pieces are 4096 bytes. 10000 gives 4096, 4096 and 1808; 8192 needs a third, empty piece to
  // show the end; 70000 stops at the limit of 16 pieces, 65536 bytes.
  for (const DumpCase& c : {DumpCase{10000, 10000, 3}, DumpCase{8192, 8192, 3}, DumpCase{70000, 65536, 16}}) {
    SCOPED_TRACE(c.streamSize);
    const std::string stream = [&] {
      std::string text;
      for (std::size_t i = 0; i < c.streamSize; ++i) text.push_back(static_cast<char>('a' + i % 26));
      return text;
    }();
    std::size_t position = 0;
    // Takes every write as a read request, whose ask follows the 12 header bytes. It refers to
    // locals of this iteration, so expectInStep must remove it before they go.
    device.setResponder([&](const Bytes& written) {
      const std::size_t ask = le32At(written, 12);
      const std::size_t take = std::min(ask, stream.size() - position);
      Bytes data(stream.begin() + position, stream.begin() + position + take);
      position += take;
      return std::vector<Bytes>{streamData(take, data)};
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpVettingStream(fd), c.total);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    // The stream holds only letters, so each marker found was printed by the dump.
    for (std::size_t at = printed.find("**** "); at != std::string::npos; at = printed.find("**** ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.pieces);
    EXPECT_EQ(printed.substr(0, 5 + 4096), "**** " + stream.substr(0, 4096));
    expectInStep();
  }
}

}  // namespace
