#include "transfer/ExactTransfer.h"

#include "common/TempDir.h"
#include "transfer/support/TlsTestPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct SocketPair {
  SocketPair(bool nonBlocking = true) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (nonBlocking) fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void peerWrites(const std::string& bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

class ExactTransferTest : public CertificateSuite {};

TEST_F(ExactTransferTest, ZeroOrNegativeCountsMoveNothing) {
  SocketPair pair;
  TlsPair tls(certificates());
  char byte = 0;
  for (std::int32_t count : {0, -1}) {
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, nullptr, count, 1), 0);
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, &byte, count, 1), 0);
    EXPECT_EQ(sendExactly(pair.fds[0], nullptr, &byte, count), 0);
    EXPECT_EQ(receiveExactly(-1, tls.client, nullptr, count, 1), 0);
    EXPECT_EQ(sslReceiveExactly(tls.client, nullptr, count, 1), 0);
    EXPECT_EQ(sslSendExactly(tls.client, &byte, count), 0);
  }
  // Nothing was written either way: the peer has nothing to read.
  EXPECT_EQ(recv(pair.fds[1], &byte, 1, MSG_DONTWAIT), -1);
}

// Without a buffer the bytes are read and dropped, exactly as many as asked, over a socket and
// over TLS; the byte after them is still there.
TEST_F(ExactTransferTest, WithoutABufferExactlyTheCountIsDropped) {
  const std::string payload = std::string(200000, 'x') + "!";
  {
    SocketPair pair(false);
    std::thread writer([&] { pair.peerWrites(payload); });
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, nullptr, 200000, 5), 200000);
    char next = 0;
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, &next, 1, 5), 1);
    EXPECT_EQ(next, '!');
    writer.join();
  }
  TlsPair tls(certificates());
  std::thread writer([&] { EXPECT_TRUE(tls.serverSends(payload)); });
  EXPECT_EQ(receiveExactly(-1, tls.client, nullptr, 200000, 5), 200000);
  char next = 0;
  EXPECT_EQ(sslReceiveExactly(tls.client, &next, 1, 5), 1);
  EXPECT_EQ(next, '!');
  writer.join();
}

// A peer that closes after 3 of 7 bytes: every receive returns the 3 it got.
TEST_F(ExactTransferTest, PeerClosingEarlyGivesTheCountSoFar) {
  char buffer[7] = {};
  {
    SocketPair pair;
    pair.peerWrites("abc");
    shutdown(pair.fds[1], SHUT_WR);
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, buffer, 7, 5), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
  }
  for (bool general : {true, false}) {
    TlsPair tls(certificates());
    ASSERT_TRUE(tls.serverSends("abc"));
    tls.serverCloses();
    std::memset(buffer, 0, sizeof buffer);
    const std::int32_t got =
        general ? receiveExactly(-1, tls.client, buffer, 7, 5) : sslReceiveExactly(tls.client, buffer, 7, 5);
    EXPECT_EQ(got, 3) << (general ? "receiveExactly" : "sslReceiveExactly");
    EXPECT_EQ(std::string(buffer, 3), "abc");
  }
}

TEST_F(ExactTransferTest, PollValueAnswersAtOnceOnlyWhileNothingArrived) {
  SocketPair pair;
  char buffer[4] = {};
  const auto start = Clock::now();
  EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, buffer, 4, kReceivePollTimeout), -2);
  EXPECT_LT(secondsSince(start), 0.5);

  // Once a byte is in, a would-block waits for the rest instead of answering -2.
  pair.peerWrites("a");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.peerWrites("bcd");
  });
  EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, buffer, 4, kReceivePollTimeout), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  writer.join();
}

// The two families report an expired idle time-out differently: -1 for the general pair,
// -2 for the TLS-only pair, which the management loop reads as a quiet line.
TEST_F(ExactTransferTest, IdleTimeOutsExpireOnlyWithoutProgress) {
  char buffer[4] = {};
  {
    SocketPair pair;
    const auto start = Clock::now();
    EXPECT_EQ(receiveExactly(pair.fds[0], nullptr, buffer, 4, 1), -1);
    EXPECT_GE(secondsSince(start), 1.0);
  }
  TlsPair tls(certificates());
  auto start = Clock::now();
  EXPECT_EQ(sslReceiveExactly(tls.client, buffer, 4, 1), -2);
  EXPECT_GE(secondsSince(start), 1.0);
  EXPECT_EQ(receiveExactly(-1, tls.client, buffer, 4, 1), -1);

  // A trickle slower than the whole time-out, but never idle for it, completes.
  std::thread writer([&] {
    for (char c : std::string("wxyz")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      ASSERT_TRUE(tls.serverSends(std::string(1, c)));
    }
  });
  start = Clock::now();
  EXPECT_EQ(sslReceiveExactly(tls.client, buffer, 4, 1), 4);
  EXPECT_GT(secondsSince(start), 2.0);
  EXPECT_EQ(std::string(buffer, 4), "wxyz");
  writer.join();
}

// A send into a full socket keeps trying (pausing after every 100th would-block) until the
// peer reads; a send to a peer that is gone fails.
TEST_F(ExactTransferTest, SendsWaitOutAFullSocketAndFailWhenThePeerIsGone) {
  SocketPair pair;
  const std::vector<char> big(512 * 1024, 'q');
  std::size_t drained = 0;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<char> sink(65536);
    while (drained < big.size()) {
      const ssize_t got = read(pair.fds[1], sink.data(), sink.size());
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  });
  EXPECT_EQ(sendExactly(pair.fds[0], nullptr, big.data(), static_cast<std::int32_t>(big.size())),
            static_cast<std::int32_t>(big.size()));
  reader.join();
  EXPECT_EQ(drained, big.size());

  close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(sendExactly(pair.fds[0], nullptr, big.data(), 10), -1);

  TlsPair tls(certificates());
  close(tls.serverFd);
  tls.serverFd = socket(AF_UNIX, SOCK_STREAM, 0);  // something for the destructor to close
  EXPECT_EQ(sslSendExactly(tls.client, big.data(), 10), -1);
}

}  // namespace
