// The suites' databases and the scripted fake management server, for the management client's
// tests; the certificates and the TLS pair come from the transfer tests.
#pragma once

#include "common/ScriptPeer.h"
#include "transfer/support/TlsTestPair.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

// A certificate suite whose tests also share the settings and the report database, opened in a
// private directory for the suite.
class ManagementDatabaseSuite : public CertificateSuite {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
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

  int port() const { return peer_.port(); }
  // The event lines so far ("<seconds> <event> <connection> ..."), without their times.
  std::vector<std::string> events() const;
  // Waits up to `seconds` for an event line that starts with `prefix`.
  bool waitForEvent(const std::string& prefix, double seconds) const;

 private:
  ScriptPeer peer_;
  std::string eventsPath_;
};

// The bytes of a plain value as they lie in memory: the wire's byte order on this machine.
template <typename T>
std::string bytesOf(const T& value) {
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
