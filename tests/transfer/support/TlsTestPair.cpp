/*
 * Gives the transfer tests a live TLS connection inside one process, with certificates produced by
 * the openssl command. A suite creates the certificate directory once, and each TlsPair loads its
 * server certificate from there, connects two sockets and completes the handshake before its
 * constructor returns. Both sockets are non-blocking, so the helpers loop on would-block results.
 * exchange() adds a second thread: the handler owns the client end there while the calling thread
 * drives the server end.
 */
#include "common/BoundedCommand.h"
#include "transfer/support/TlsTestPair.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int runQuietly(const std::string& command) { return runBounded(command + " >/dev/null 2>&1"); }

// Drives both ends of a handshake on one thread: each side runs until it wants bytes the
// other has not written yet.
bool handshake(SSL* client, SSL* server) {
  // With the 1 ms pause per round, a handshake that never advances is given up after 1000 rounds,
  // a little over a second.
  for (int round = 0; round < 1000; ++round) {
    const int a = SSL_do_handshake(client);
    const int b = SSL_do_handshake(server);
    if (a == 1 && b == 1) return true;
    const int ea = a == 1 ? SSL_ERROR_NONE : SSL_get_error(client, a);
    const int eb = b == 1 ? SSL_ERROR_NONE : SSL_get_error(server, b);
    // A finished side counts as waiting, since the other may still need rounds. Other errors
    // cannot be cured by another round and end the loop.
    auto waiting = [](int e) { return e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; };
    if (!waiting(ea) || !waiting(eb)) return false;
    usleep(1000);
  }
  return false;
}

}  // namespace

std::string makeTestCertificates(const std::string& d) {
  // -nodes leaves the private keys unencrypted, so openssl never stops to ask for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  std::ofstream(d + "/local.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(d + "/other.ext") << "subjectAltName=DNS:elsewhere.invalid,IP:192.0.2.7\n";
  // The order matters: both CAs and server.csr must exist before the x509 steps that use them. The
  // four server certificates come from the one request and so share server.key; they differ in CA,
  // extension file or lifetime, where -days -1 puts the end date a day in the past.
  const std::string steps[] = {
      "openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 30 -subj /CN=Test-CA",
      "openssl req -x509 " + key + " -keyout " + d + "/foreign-ca.key -out " + d +
          "/foreign-ca.pem -days 30 -subj /CN=Foreign-CA",
      "openssl req " + key + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/server.pem -days 30 -extfile " + d + "/local.ext",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/expired.pem -days -1 -extfile " + d + "/local.ext",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/otherhost.pem -days 30 -extfile " + d + "/other.ext",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/foreign-ca.pem -CAkey " + d +
          "/foreign-ca.key -CAcreateserial -out " + d + "/foreign.pem -days 30 -extfile " + d + "/local.ext",
  };
  for (const std::string& step : steps)
    if (runQuietly(step) != 0) return "failed: " + step;
  return {};
}

namespace {
// Set only between SetUpTestSuite and TearDownTestSuite; certificates() dereferences it unchecked
// and so may be called only in that span.
std::string* suiteCertificates = nullptr;
}

void CertificateSuite::SetUpTestSuite() {
  // As in the daemon: a write to a peer that is gone fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/vexo-certificates-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Stored before the certificates are made, so that TearDownTestSuite can remove the directory
  // even when making them fails.
  suiteCertificates = new std::string(pattern);
  const std::string error = makeTestCertificates(*suiteCertificates);
  ASSERT_EQ(error, "");
}

void CertificateSuite::TearDownTestSuite() {
  if (suiteCertificates != nullptr) std::filesystem::remove_all(*suiteCertificates);
  delete suiteCertificates;
  suiteCertificates = nullptr;
}

const std::string& CertificateSuite::certificates() { return *suiteCertificates; }

namespace {

// A connected TCP pair on 127.0.0.1: fds[0] the connecting end, fds[1] the accepted one.
void tcpLoopbackPair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 for bind(), so the kernel picks a free one; getsockname() then writes the
  // chosen port into address for connect().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected =
      listener >= 0 && fds[0] >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // One thread can do both ends because connect() completes against the listen backlog before
  // accept4() is called. Failure of an earlier step also ends up as -1 here, leaving one check
  // below for them all.
  fds[1] = connected ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    throw std::runtime_error("no TCP connection on 127.0.0.1");
  }
}

}  // namespace

TlsPair::TlsPair(const std::string& certificateDirectory, Link link) {
  int fds[2];
  if (link == Link::TcpLoopback)
    tcpLoopbackPair(fds);
  else if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  clientFd = fds[0];
  serverFd = fds[1];
  // Must come before the handshake: both ends run on one thread, and a blocking end would wait for
  // bytes the other never gets a turn to write.
  fcntl(clientFd, F_SETFL, O_NONBLOCK);
  fcntl(serverFd, F_SETFL, O_NONBLOCK);
  clientContext_ = SSL_CTX_new(TLS_client_method());
  serverContext_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(serverContext_, (certificateDirectory + "/server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(serverContext_, (certificateDirectory + "/server.key").c_str(), SSL_FILETYPE_PEM);
  // Makes OpenSSL report a socket that ends without a TLS close as an ordinary end of stream
  // instead of an error.
  SSL_CTX_set_options(clientContext_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_options(serverContext_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  client = SSL_new(clientContext_);
  server = SSL_new(serverContext_);
  SSL_set_fd(client, clientFd);
  SSL_set_fd(server, serverFd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  if (!handshake(client, server)) throw std::runtime_error("test TLS handshake failed");
}

TlsPair::~TlsPair() {
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientContext_);
  SSL_CTX_free(serverContext_);
  // SSL_set_fd() leaves the descriptors with the caller, so SSL_free() does not close them.
  close(clientFd);
  close(serverFd);
}

bool TlsPair::serverSends(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // After a would-block, sent is unchanged, so the retry passes the same pointer and length, as
    // OpenSSL demands. There is no time limit: a payload larger than the socket buffers needs
    // someone reading the client end meanwhile.
    const int put = SSL_write(server, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    const int error = SSL_get_error(server, put);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    usleep(1000);
  }
  return true;
}

void TlsPair::serverCloses() {
  // The TLS close has to go out before the socket's writing side is shut. The reading side stays
  // open, so exchange() can still collect the handler's answer.
  SSL_shutdown(server);
  shutdown(serverFd, SHUT_WR);
}

std::string TlsPair::exchange(const std::string& request, const std::function<int(SSL*)>& handler, int* result,
                              bool closeAfterRequest) {
  std::thread client([&] {
    *result = handler(this->client);
    // This close is what ends the read loop below once the handler has returned.
    SSL_shutdown(this->client);
    shutdown(clientFd, SHUT_WR);
  });
  // The request is sent whole before the first read, so the handler must take it without first
  // needing its own output drained.
  serverSends(request);
  if (closeAfterRequest) serverCloses();
  std::string received;
  char piece[65536];
  // Limits the reading to 30 seconds; the join afterwards still waits for the handler to return.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    const int got = SSL_read(server, piece, sizeof piece);
    if (got > 0) {
      received.append(piece, static_cast<std::size_t>(got));
      continue;
    }
    const int error = SSL_get_error(server, got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;  // the client end closed
    pollfd wait{serverFd, POLLIN, 0};
    // SSL_read() has just reported that it needs more from the socket, so no decoded bytes are
    // left behind while waiting here. The 100 ms limit brings the loop back to check the deadline.
    poll(&wait, 1, 100);
  }
  // *result is written by the other thread and may be read only after this join.
  client.join();
  return received;
}
