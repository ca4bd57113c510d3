// How the agent finds and reaches its management server. The agent is managed while a
// root-only configuration file installed with the daemon names a server; nothing the server
// sends changes that. Every connection is verified TLS: 1.2 or later, the server's chain checked
// against the configured CA only and its name or address checked, with no fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef struct ssl_st SSL;

struct ManagementConfig {
  std::string host;
  int port = 0;
  std::string caCertificate;      // PEM file: the only trust anchor
  std::string clientCertificate;  // optional PEM file, with clientKey
  std::string clientKey;
};

// "management.json" in the data directory.
std::string managementConfigPath();

// The configuration when the file is present, owned by the daemon's user, open to nobody else
// and complete; otherwise none, with the reason in `problem` (empty when there is no file).
std::optional<ManagementConfig> readManagementConfig(const std::string& path, std::string* problem = nullptr);

bool isManagedMode();

// The configured server's host name, empty when not managed (the status reply shows it).
std::string managementServerName();

// Why a connection could not be opened; the number goes into "MC_ConnFail, connstatus: %d".
enum ManagementConnectStatus : int {
  kConnectNoConfiguration = 1,
  kConnectNoAddress = 2,
  kConnectRefused = 3,     // TCP connect failed or timed out
  kConnectTlsSetup = 4,    // CA, client certificate or key unusable
  kConnectHandshake = 5,   // TLS handshake failed or timed out
  kConnectUnverified = 6,  // the server's certificate or name did not verify
};

// Options of a connected socket to the server: no Nagle delay. Every packet goes out in whole
// writes, and holding the last piece of a reply until the server acknowledges the ones before
// (which it may delay) only makes the reply late.
void setManagementSocketOptions(int fd);

// A connected, verified TLS connection on a non-blocking socket (so reads can time out), or
// null with the failed step in `status`. connectSeconds bounds the TCP connect and the
// handshake each.
SSL* openManagementSession(const ManagementConfig& config, int connectSeconds, int& status);
SSL* openManagementSession(int& status);
