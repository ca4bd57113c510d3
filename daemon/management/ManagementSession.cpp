/*
 * Reads the management configuration and opens verified TLS sessions to the server it names. A
 * session is made in a fixed order: the TLS context with its credentials, the TCP connection, then
 * the handshake with the server's name or address checked. One monotonic deadline bounds the waits
 * for the socket in both connecting and handshake. Failures come back as a null session and a
 * status code. The configuration is read from disk again at each question, so an edited file
 * counts from the next call.
 */
#include "management/ManagementSession.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/ServerConnection.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Never negative, since poll takes a negative time-out as waiting forever. With the deadline at
// 10.2 s and the clock at 8.9 s it gives 2000 - 700 = 1300.
long remainingMilliseconds(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long left = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return left > 0 ? left : 0;
}

// The monotonic clock keeps a change of the system time from stretching or cutting the wait.
timespec deadlineAfter(int seconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  return deadline;
}

// True means only that poll reported something, which may be an error or a hang-up; the caller's
// next call on the socket finds out which.
bool waitFor(int fd, short events, const timespec& deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    // The time left is worked out anew on each round, so signals that interrupt poll do not
    // prolong the wait.
    const int ready = poll(&waiting, 1, static_cast<int>(remainingMilliseconds(deadline)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

void setManagementSocketOptions(int fd) {
  const int on = 1;
  // Headers and bodies go out as separate small sends; without this option the second could be
  // held back until the first is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// A non-blocking TCP connection to one of the host's addresses, or -1.
int connectWithin(const ManagementConfig& config, const timespec& deadline, int& status) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(config.port);
  if (getaddrinfo(config.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    status = kConnectNoAddress;
    return -1;
  }
  int connected = -1;
  // Addresses are tried in the resolver's order until one connects. They share the deadline, so a
  // slow one leaves less time for those after it.
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      error = errno;
      // A non-blocking connect is still under way here. Writability only says that the attempt has
      // ended; SO_ERROR tells whether it succeeded.
      if (error == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      } else if (error == EINPROGRESS) {
        // Any non-zero error will do here: it sends the descriptor to close below instead of being
        // returned.
        error = ETIMEDOUT;
      }
    }
    if (error == 0) {
      connected = fd;
      setManagementSocketOptions(fd);
    } else
      close(fd);
  }
  freeaddrinfo(found);
  if (connected < 0) status = kConnectRefused;
  return connected;
}

// The whole content of a certificate or key file named by the configuration, read through a
// descriptor checked to be a regular file, so that a FIFO or a link put there never blocks the
// management thread nor leads elsewhere. Empty when refused, missing or too large.
std::string readCredentialFile(const std::string& path) {
  constexpr std::size_t kLimit = 1 << 20;
  std::string refusal;
  const int fd = openRegularFile(path, &refusal);
  if (fd < 0) {
    logLine("ERROR", "Refused %s: %s\n", path.c_str(), refusal.c_str());
    return {};
  }
  std::string bytes;
  char piece[16384];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    // End of file, a read error and content over 1 MiB all stop the loop. The last two have a
    // non-zero got and clear the bytes, so a partial credential is never returned.
    if (got <= 0 || bytes.size() + static_cast<std::size_t>(got) > kLimit) {
      if (got != 0) bytes.clear();
      break;
    }
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using MemoryBio = std::unique_ptr<BIO, BioFree>;

MemoryBio memoryBio(const std::string& bytes) {
  // The BIO reads straight from the string's memory without a copy, so bytes must outlive it.
  // Callers declare the string first, which destroys it last.
  return MemoryBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate and revocation list of the file becomes a trust anchor of the context.
bool loadTrustAnchors(SSL_CTX* context, const std::string& path) {
  const std::string bytes = readCredentialFile(path);
  MemoryBio bio = memoryBio(bytes);
  if (bytes.empty() || !bio) return false;
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (items == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) {
      // The store takes a reference of its own, so freeing the whole list below is right. After
      // one failure the && skips all further additions.
      ok = ok && X509_STORE_add_cert(store, item->x509) == 1;
      ++added;
    }
    if (item->crl != nullptr) ok = ok && X509_STORE_add_crl(store, item->crl) == 1;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  // A file holding only revocation lists fails, as there would be no anchor to verify against.
  return ok && added > 0;
}

// The first certificate of the file is the client's own, the rest its chain.
bool loadClientCertificate(SSL_CTX* context, const std::string& path) {
  const std::string bytes = readCredentialFile(path);
  MemoryBio bio = memoryBio(bytes);
  if (bytes.empty() || !bio) return false;
  X509* own = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (own == nullptr) return false;
  const bool used = SSL_CTX_use_certificate(context, own) == 1;
  // The context holds its own reference by now; this releases the one from reading.
  X509_free(own);
  if (!used) return false;
  SSL_CTX_clear_chain_certs(context);
  while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A successful add0 call hands the certificate over to the context, so it is freed here only
    // on failure.
    if (SSL_CTX_add0_chain_cert(context, link) != 1) {
      X509_free(link);
      return false;
    }
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  return true;
}

// Called after the certificate is in place, so that makeContext can then check that the two belong
// together.
bool loadClientKey(SSL_CTX* context, const std::string& path) {
  const std::string bytes = readCredentialFile(path);
  MemoryBio bio = memoryBio(bytes);
  if (bytes.empty() || !bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return false;
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

SSL_CTX* makeContext(const ManagementConfig& config) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // With this mode a client's handshake fails when the server's chain does not verify. The host
  // check is added per connection in openManagementSession.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The configured CA is the only trust anchor: the system's store is never loaded.
  bool usable = loadTrustAnchors(context, config.caCertificate);
  // The client certificate is optional. When one is named, the certificate, its key and their
  // match must all succeed, or the context is given up.
  if (usable && !config.clientCertificate.empty())
    usable = loadClientCertificate(context, config.clientCertificate) && loadClientKey(context, config.clientKey) &&
             SSL_CTX_check_private_key(context) == 1;
  // A server that closes without close_notify reads as a closed stream; every packet carries
  // its length, so a cut shows as a short body.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Nothing a failed load left may be taken by a later TLS call for its own failure.
  ERR_clear_error();
  if (!usable) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

bool isAddressLiteral(const std::string& host) {
  // Sized for an IPv6 address, which also leaves room for the four bytes of an IPv4 one.
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// Repeats of the latest problem stay silent. An empty problem resets the memory, so a fault that
// was mended and then returns is logged again.
void logConfigProblemOnce(const std::string& problem) {
  static std::mutex mutex;
  static std::string lastProblem;
  std::lock_guard<std::mutex> lock(mutex);
  if (problem == lastProblem) return;
  lastProblem = problem;
  if (!problem.empty()) logLine("ERROR", "Management configuration ignored: %s\n", problem.c_str());
}

}  // namespace

std::string managementConfigPath() { return pathFromWide(dataDirectory) + "management.json"; }

// A missing file gives no value and an empty problem, because running unmanaged is not an error.
// Every other refusal leaves its reason in problem.
std::optional<ManagementConfig> readManagementConfig(const std::string& path, std::string* problem) {
  std::string scratch;
  std::string& why = problem != nullptr ? *problem : scratch;
  why.clear();
  // Never a link, and a FIFO put there must not hang the management thread or `status`.
  const int fd = openRegularFile(path);
  if (fd < 0) {
    if (errno == EINVAL || errno == ELOOP)
      why = path + " must be a regular file owned by the daemon's user and open to nobody else";
    else if (errno != ENOENT)
      why = path + " cannot be opened";
    return std::nullopt;
  }
  // Zeroed so that a failed fstat leaves a mode that is no regular file, which the check after
  // close refuses.
  struct stat facts {};
  std::string text;
  // A file over 64 KiB is not read; its text stays empty and is reported as no JSON object.
  if (fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size <= 65536) {
    text.resize(static_cast<std::size_t>(facts.st_size));
    const ssize_t got = read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  close(fd);
  // Any permission bit for group or others refuses the file: 0600 passes, while 0640 & 077 leaves
  // 040.
  if (!S_ISREG(facts.st_mode) || facts.st_uid != geteuid() || (facts.st_mode & 077) != 0) {
    why = path + " must be a regular file owned by the daemon's user and open to nobody else";
    return std::nullopt;
  }
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  ManagementConfig config;
  // A missing key and a value that is not a string both come back empty, so the checks below need
  // to test only for emptiness.
  auto textOf = [&](const char* key) {
    const auto at = document.is_object() ? document.find(key) : document.end();
    return document.is_object() && at != document.end() && at->is_string() ? at->get<std::string>() : std::string();
  };
  // A port written as a string is not converted; the field then keeps its initial value.
  if (document.is_object() && document.contains("port") && document["port"].is_number_integer())
    config.port = document["port"].get<int>();
  config.host = textOf("host");
  config.caCertificate = textOf("caCertificate");
  config.clientCertificate = textOf("clientCertificate");
  config.clientKey = textOf("clientKey");
  if (!document.is_object())
    why = path + " is not a JSON object";
  else if (config.host.empty() || config.port < 1 || config.port > 65535)
    why = path + " needs \"host\" and a \"port\" from 1 to 65535";
  else if (config.caCertificate.empty())
    why = path + " needs \"caCertificate\"";
  else if (config.clientCertificate.empty() != config.clientKey.empty())
    why = path + " needs both \"clientCertificate\" and \"clientKey\", or neither";
  // Only the first problem found is reported, and a configuration is returned only when there is
  // none.
  if (!why.empty()) return std::nullopt;
  return config;
}

bool isManagedMode() {
  std::string problem;
  const bool managed = readManagementConfig(managementConfigPath(), &problem).has_value();
  logConfigProblemOnce(problem);
  return managed;
}

std::string managementServerName() {
  const auto config = readManagementConfig(managementConfigPath());
  return config ? config->host : std::string();
}

// On success the caller owns both the SSL and its socket, which stays non-blocking. status has a
// meaning only when null is returned: a successful session leaves kConnectHandshake in it.
SSL* openManagementSession(const ManagementConfig& config, int connectSeconds, int& status) {
  const timespec deadline = deadlineAfter(connectSeconds);
  // Made before connecting, so unusable credentials are reported without any network traffic.
  SSL_CTX* context = makeContext(config);
  if (context == nullptr) {
    status = kConnectTlsSetup;
    return nullptr;
  }
  const int fd = connectWithin(config, deadline, status);
  if (fd < 0) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL* tls = SSL_new(context);
  SSL_CTX_free(context);  // the connection keeps its own reference
  bool ready = tls != nullptr && SSL_set_fd(tls, fd) == 1;
  // A literal address is matched against the certificate's IP entries. A host name is matched as a
  // name and also sent as SNI, which does not allow addresses.
  if (ready && isAddressLiteral(config.host)) {
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), config.host.c_str()) == 1;
  } else if (ready) {
    ready = SSL_set1_host(tls, config.host.c_str()) == 1 && SSL_set_tlsext_host_name(tls, config.host.c_str()) == 1;
  }
  status = kConnectHandshake;
  while (ready) {
    // On a non-blocking socket the handshake stops whenever it needs the network; the same call is
    // repeated once the socket is ready in the direction asked for.
    const int result = SSL_connect(tls);
    if (result == 1) {
      ERR_clear_error();
      return tls;
    }
    const int error = SSL_get_error(tls, result);
    if (error == SSL_ERROR_WANT_READ)
      ready = waitFor(fd, POLLIN, deadline);
    else if (error == SSL_ERROR_WANT_WRITE)
      ready = waitFor(fd, POLLOUT, deadline);
    else
      ready = false;
  }
  // Separates a rejected certificate from other handshake failures. Without a verification error
  // the status stays kConnectHandshake.
  if (tls != nullptr && SSL_get_verify_result(tls) != X509_V_OK) status = kConnectUnverified;
  ERR_clear_error();
  SSL_free(tls);
  // SSL_set_fd does not pass on ownership of the descriptor, so SSL_free leaves it open and it is
  // closed here.
  close(fd);
  return nullptr;
}

SSL* openManagementSession(int& status) {
  const auto config = readManagementConfig(managementConfigPath());
  if (!config) {
    status = kConnectNoConfiguration;
    return nullptr;
  }
  return openManagementSession(*config, managementTimings().connectSeconds, status);
}
