/*
 * Repeats partial reads and writes until the requested count is reached. Each turn makes one
 * readPiece or writePiece call and hands its result straight to classify, whose outcome steers the
 * loop: progress moves the offset and starts the next turn, a closed or failed stream ends the
 * call, and a would-block leaves the switch for the pause, after the time-out test when receiving.
 * Counters are locals, so nothing carries over between calls.
 */
#include "transfer/ExactTransfer.h"

#include <cerrno>
#include <ctime>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::int32_t kPieceSize = 65536;

enum class Outcome { Progress, Closed, WouldBlock, Failed };

// Every read or write in one shape: positive bytes, 0 for a closed stream, or whether the
// failure is only a would-block. A signal arriving mid-call is neither, so it is retried.
Outcome classify(SSL* tls, int result, int& moved) {
  moved = result;
  if (result > 0) return Outcome::Progress;
  if (tls != nullptr) {
    if (result == 0) return Outcome::Closed;
    const int error = SSL_get_error(tls, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Outcome::WouldBlock : Outcome::Failed;
  }
  if (result == 0) return Outcome::Closed;
  // errno still belongs to the recv or send that gave this result; a call placed in between could
  // overwrite it.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::WouldBlock;
  return Outcome::Failed;
}

// SSL_get_error reads this thread's error queue: whatever an earlier step on the thread left
// there (a refused bundle's signature check, a key that did not parse) would make a plain
// would-block look like a broken connection. So the queue is emptied before every TLS call.
int readPiece(int fd, SSL* tls, unsigned char* into, std::int32_t wanted) {
  if (tls != nullptr) {
    ERR_clear_error();
    return SSL_read(tls, into, wanted);
  }
  for (;;) {
    const ssize_t got = recv(fd, into, static_cast<std::size_t>(wanted), 0);
    if (got >= 0 || errno != EINTR) return static_cast<int>(got);
  }
}

int writePiece(int fd, SSL* tls, const unsigned char* from, std::int32_t offered) {
  if (tls != nullptr) {
    ERR_clear_error();
    return SSL_write(tls, from, offered);
  }
  for (;;) {
    // The peer going away must not raise SIGPIPE in a daemon that serves other clients.
    const ssize_t put = send(fd, from, static_cast<std::size_t>(offered), MSG_NOSIGNAL);
    if (put >= 0 || errno != EINTR) return static_cast<int>(put);
  }
}

void pauseMilliseconds(long milliseconds) { usleep(static_cast<useconds_t>(milliseconds * 1000)); }

}  // namespace

std::int32_t receiveExactly(int fd, SSL* tls, void* buffer, std::int32_t count, std::int32_t idleSeconds) {
  if (count <= 0) return 0;
  std::unique_ptr<unsigned char[]> scratch;
  if (buffer == nullptr) scratch.reset(new unsigned char[kPieceSize]);
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::int32_t received = 0;
  std::time_t lastProgress = std::time(nullptr);
  unsigned long retries = 0;
  while (received < count) {
    // For 150000 bytes, full pieces ask for 65536, 65536 and 18928. A read may deliver less, so
    // the rest is worked out anew each turn. The cap also keeps a piece within the scratch block.
    const std::int32_t wanted = count - received < kPieceSize ? count - received : kPieceSize;
    unsigned char* into = scratch ? scratch.get() : bytes + received;
    int moved = 0;
    switch (classify(tls, readPiece(fd, tls, into, wanted), moved)) {
      case Outcome::Progress:
        received += moved;
        lastProgress = std::time(nullptr);
        continue;
      case Outcome::Closed:
        return received;
      case Outcome::Failed:
        return -1;
      case Outcome::WouldBlock:
        break;
    }
    // The poll answer is given only before the first byte. Once part of a record is in, the loop
    // waits for the rest, since -2 would then hide bytes already taken off the stream.
    if (received == 0 && idleSeconds == kReceivePollTimeout) return -2;
    // The clock counts whole seconds and the test is strict: with idleSeconds 30, a difference of
    // 30 still waits and 31 gives up.
    if (idleSeconds > 0 && std::time(nullptr) - lastProgress > idleSeconds) return -1;
    // Progress does not reset retries, so would-blocks 1 to 99 of a call are retried at once and
    // the 100th sleeps.
    if (++retries % 100 == 0) pauseMilliseconds(10);
  }
  return received;
}

std::int32_t sendExactly(int fd, SSL* tls, const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::int32_t sent = 0;
  unsigned long retries = 0;
  while (sent < count) {
    // A would-block leaves sent as it was, so the next turn offers the same address and length,
    // which SSL_write by default demands of a repeated call.
    const std::int32_t offered = count - sent < kPieceSize ? count - sent : kPieceSize;
    int moved = 0;
    switch (classify(tls, writePiece(fd, tls, bytes + sent, offered), moved)) {
      case Outcome::Progress:
        sent += moved;
        continue;
      case Outcome::Closed:
      case Outcome::Failed:
        return -1;
      case Outcome::WouldBlock:
        break;
    }
    if (++retries % 100 == 0) pauseMilliseconds(1000);
  }
  return count;
}

std::int32_t sslReceiveExactly(SSL* tls, void* buffer, std::int32_t count, std::int32_t idleSeconds) {
  if (count <= 0) return 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::int32_t received = 0;
  std::time_t lastProgress = std::time(nullptr);
  while (received < count) {
    int moved = 0;
    // The descriptor -1 stays unused as long as tls is set, which the caller must ensure. The
    // buffer must be real too, as there is no scratch block here.
    switch (classify(tls, readPiece(-1, tls, bytes + received, count - received), moved)) {
      case Outcome::Progress:
        received += moved;
        lastProgress = std::time(nullptr);
        continue;
      case Outcome::Closed:
        return received;
      case Outcome::Failed:
        return -1;
      case Outcome::WouldBlock:
        break;
    }
    if (idleSeconds > 0 && std::time(nullptr) - lastProgress > idleSeconds) return -2;
    pauseMilliseconds(10);
  }
  return count;
}

std::int32_t sslSendExactly(SSL* tls, const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::int32_t sent = 0;
  while (sent < count) {
    int moved = 0;
    switch (classify(tls, writePiece(-1, tls, bytes + sent, count - sent), moved)) {
      case Outcome::Progress:
        sent += moved;
        continue;
      case Outcome::Closed:
      case Outcome::Failed:
        return -1;
      case Outcome::WouldBlock:
        break;
    }
    // The offset has not moved, so the same bytes are offered again, at most about 100 times a
    // second.
    pauseMilliseconds(10);
  }
  return count;
}
