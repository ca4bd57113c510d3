// Certificates made with the openssl command, a TLS connection pair over a socket pair, and the
// scripted fake management server, for the management client's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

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

// A certificate suite whose tests also share the settings and the report database, opened in a
// private directory for the suite.
class ManagementDatabaseSuite : public CertificateSuite {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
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

// The fake server as a child process; stopped and reaped with the object.
class FakeManagementServer {
public:
    // scripts: a JSON array of arrays of steps, one per connection; plain: no TLS.
    FakeManagementServer(const std::string& directory, const std::string& certificate, const std::string& key,
                         const std::string& scriptsJson, bool plain = false);
    ~FakeManagementServer();
    FakeManagementServer(const FakeManagementServer&) = delete;
    FakeManagementServer& operator=(const FakeManagementServer&) = delete;

    // Reads the server's script now. A test that then enters a private namespace, whose tmpfs
    // over /tmp may hide the source tree, still has it.
    static const std::string& script();

    int port() const { return port_; }
    // The event lines so far ("<seconds> <event> <connection> ..."), without their times.
    std::vector<std::string> events() const;
    // Waits up to `seconds` for an event line that starts with `prefix`.
    bool waitForEvent(const std::string& prefix, double seconds) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string eventsPath_;
};

// The bytes of a plain value as they lie in memory: the wire's byte order on this machine.
template <typename T>
std::string bytesOf(const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The 7 header bytes of a packet.
std::string packetHeaderBytes(std::int16_t type, std::int32_t length);

// Runs the packet table's handler of `type` on the client end of a new TLS pair, for a header
// naming `length` followed by `body`; the bytes it sent, its result in *result. `after` runs on
// the client end once the handler returned (to read what the handler should have left unread).
std::string exchangePacket(const std::string& certificateDirectory, std::int16_t type, std::int32_t length,
                           const std::string& body, int* result, bool closeAfterRequest = false,
                           const std::function<void(SSL*)>& after = {});
