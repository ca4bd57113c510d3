#include "service/ControlRecordWriter.h"
#include "shared/StreamTailDrop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

bool readWhole(int fd, void* into, size_t size) {
  auto* bytes = static_cast<unsigned char*>(into);
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, MSG_WAITALL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A record whose bytes before zeroFrom are a pattern that differs per record and never zero.
void fill(ControlMessage& record, size_t zeroFrom, int seed) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  std::memset(bytes, 0, sizeof record);
  for (size_t i = 0; i < zeroFrom; ++i)
    bytes[i] = static_cast<unsigned char>(1 + (i * 7 + static_cast<size_t>(seed)) % 251);
}

}  // namespace

// The reader gets every record byte for byte, in order, whatever part of it is declared zero:
// nothing, a progress record's tail, a tail cut inside a page, all of it, or a tail too short to
// pass as pages. The writer reuses one record buffer and rewrites it as soon as send returns,
// while the reader is still behind: what the socket holds must not change with it.
TEST(ControlRecordWriterTest, RecordsArriveWholeAndInOrderWhateverTheirZeroTail) {
  const size_t kProgressFields = 8 + 8204;
  const std::vector<size_t> zeroFroms = {
      sizeof(ControlMessage), kProgressFields, 4096 * 3 + 17, 0, sizeof(ControlMessage) - 1000, kProgressFields, 1};
  const int kRounds = 3;
  SocketPair pair;
  std::vector<int> mismatches;
  std::thread reader([&] {
    auto got = std::make_unique<ControlMessage>();
    auto expected = std::make_unique<ControlMessage>();
    for (int i = 0; i < kRounds * static_cast<int>(zeroFroms.size()); ++i) {
      usleep(i % 3 == 0 ? 2000 : 0);  // lets the writer run ahead into a full socket
      if (!readWhole(pair.fds[1], got.get(), sizeof *got)) {
        mismatches.push_back(-i - 1);
        return;
      }
      fill(*expected, zeroFroms[i % zeroFroms.size()], i);
      if (std::memcmp(got.get(), expected.get(), sizeof *got) != 0) mismatches.push_back(i);
    }
  });
  {
    ControlRecordWriter writer(pair.fds[0]);
    auto record = std::make_unique<ControlMessage>();
    for (int i = 0; i < kRounds * static_cast<int>(zeroFroms.size()); ++i) {
      fill(*record, zeroFroms[i % zeroFroms.size()], i);
      EXPECT_TRUE(writer.send(*record, zeroFroms[i % zeroFroms.size()])) << i;
      std::memset(record.get(), 0xEE, 3 * 4096);
    }
  }
  reader.join();
  EXPECT_TRUE(mismatches.empty()) << "first bad record: " << mismatches.front();
}

// A peer gone before or during a record: send says so instead of blocking or succeeding.
TEST(ControlRecordWriterTest, PeerGoneFailsTheSend) {
  signal(SIGPIPE, SIG_IGN);
  auto record = std::make_unique<ControlMessage>();
  fill(*record, 8212, 0);
  for (const bool readSome : {false, true}) {
    SocketPair pair;
    std::thread reader([&] {
      if (readSome) {
        std::vector<unsigned char> part(300000);
        readWhole(pair.fds[1], part.data(), part.size());
      }
      close(pair.fds[1]);
      pair.fds[1] = -1;
    });
    ControlRecordWriter writer(pair.fds[0]);
    bool allSent = true;
    // More records than any socket buffer holds: one of them meets the closed peer.
    for (int i = 0; i < 200 && allSent; ++i) allSent = writer.send(*record, 8212);
    reader.join();
    EXPECT_FALSE(allSent) << readSome;
  }
}

// The client reads a progress record's fields and drops the rest unread: every record's
// fields arrive intact and in order after the tail before them was dropped, whether that tail
// came as passed zero pages, as copied zeros or as copied bytes that are not zero.
TEST(StreamTailDropTest, DroppedTailsLeaveTheNextRecordIntact) {
  const size_t kProgressFields = 8 + 8204;
  const std::vector<size_t> zeroFroms = {kProgressFields, sizeof(ControlMessage), kProgressFields + 4096 * 5 + 3,
                                         sizeof(ControlMessage) - 1000};
  const int kRecords = 40;
  SocketPair pair;
  std::vector<int> mismatches;
  std::thread reader([&] {
    StreamTailDrop tail;
    auto got = std::make_unique<ControlMessage>();
    auto expected = std::make_unique<ControlMessage>();
    for (int i = 0; i < kRecords; ++i) {
      usleep(i % 4 == 0 ? 2000 : 0);
      const bool whole =
          readWhole(pair.fds[1], got.get(), kProgressFields) &&
          tail.drop(pair.fds[1], sizeof *got - kProgressFields) == static_cast<long>(sizeof *got - kProgressFields);
      if (!whole) {
        mismatches.push_back(-i - 1);
        return;
      }
      fill(*expected, zeroFroms[i % zeroFroms.size()], i);
      if (std::memcmp(got.get(), expected.get(), kProgressFields) != 0) mismatches.push_back(i);
    }
    // Nothing is left over: the stream ends (waiting for the writer's shutdown, which may
    // come after the last record was read) with no byte more.
    char extra = 0;
    if (recv(pair.fds[1], &extra, 1, 0) != 0) mismatches.push_back(kRecords);
  });
  {
    ControlRecordWriter writer(pair.fds[0]);
    auto record = std::make_unique<ControlMessage>();
    for (int i = 0; i < kRecords; ++i) {
      fill(*record, zeroFroms[i % zeroFroms.size()], i);
      EXPECT_TRUE(writer.send(*record, zeroFroms[i % zeroFroms.size()])) << i;
    }
    shutdown(pair.fds[0], SHUT_WR);
  }
  reader.join();
  EXPECT_TRUE(mismatches.empty()) << "first bad record: " << mismatches.front();
}

// A connection that ends inside a tail is a failure, not a short success; a descriptor the
// kernel can't pass pages from is left untouched for the caller to read.
TEST(StreamTailDropTest, EndedConnectionsFailAndOtherDescriptorsAreLeftToTheCaller) {
  {
    SocketPair pair;
    std::vector<unsigned char> part(100000, 7);
    ASSERT_EQ(send(pair.fds[0], part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    close(pair.fds[0]);
    pair.fds[0] = -1;
    StreamTailDrop tail;
    EXPECT_EQ(tail.drop(pair.fds[1], 200000), -1);
  }
  {
    const int counter = eventfd(5, EFD_CLOEXEC);
    ASSERT_GE(counter, 0);
    StreamTailDrop tail;
    EXPECT_EQ(tail.drop(counter, 8), 0);
    EXPECT_EQ(tail.drop(counter, 8), 0);
    uint64_t value = 0;
    EXPECT_EQ(read(counter, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    EXPECT_EQ(value, 5u);
    close(counter);
  }
}
