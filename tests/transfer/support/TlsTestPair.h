// Certificates made with the openssl command and a TLS connection pair over a socket pair, for the
// tests of transfers over TLS and of the management client above them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A test CA and server certificates in `directory`: "ca.pem"; "server.pem"/"server.key" for
// localhost and 127.0.0.1 from that CA; "expired.pem", "otherhost.pem" (for another name) and
// "foreign.pem" (from another CA "foreign-ca.pem"), all with "server.key". Empty on success,
// else what failed.
std::string makeTestCertificates(const std::string& directory);

// A suite whose tests share one set of those certificates, made once.
class CertificateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // The directory holding them.
  static const std::string& certificates();
};

// Both ends of a TLS connection over a socket pair (or, for measurements, a TCP connection on
// 127.0.0.1), handshake done, both sockets non-blocking.
struct TlsPair {
  enum class Link { SocketPair, TcpLoopback };
  explicit TlsPair(const std::string& certificateDirectory, Link link = Link::SocketPair);
  ~TlsPair();
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

  SSL* client = nullptr;
  SSL* server = nullptr;
  int clientFd = -1;
  int serverFd = -1;

  // Writes bytes from the server end, retrying would-block; false when the link broke.
  bool serverSends(const std::string& bytes);
  // Shuts the server end's writing side (a TLS close, then the socket's).
  void serverCloses();

  // Sends `request` from the server end while `handler` runs on the client end, and reads
  // everything the handler sends until it returns (its result goes to *result). The client
  // end is closed afterwards, so a pair serves one exchange. With closeAfterRequest the server
  // end stops sending after the request, so a handler wanting more sees the stream end.
  std::string exchange(const std::string& request, const std::function<int(SSL*)>& handler, int* result,
                       bool closeAfterRequest = false);

 private:
  SSL_CTX* clientContext_ = nullptr;
  SSL_CTX* serverContext_ = nullptr;
};
