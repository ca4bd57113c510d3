// Every record the control socket receives is hostile: feed arbitrary bytes to the record
// handler as a root peer and as a peer without privileges, with and without a control password
// stored and a management server configured.
#include "support/ScratchDirectory.h"

#include "foundation/PasswordRecord.h"
#include "foundation/ServiceValues.h"
#include "service/ControlServer.h"
#include "service/ManagementHooks.h"
#include "settings/SettingsDatabase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The configured server for the status reply. Only address literals: a name would send the
// fuzzer to the resolver and the network. The IPv6 literal does not resolve for IPv4.
const char* serverName = "";

std::string configuredServer() { return serverName; }

// The stored password's record, of the password "secret" under a fixed salt.
const std::wstring& storedPassword() {
  static const std::wstring record = [] {
    const std::uint8_t block[kPasswordBlockSize] = {'s', 'e', 'c', 'r', 'e', 't'};
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string text = makePasswordRecord(block, salt);
    return std::wstring(text.begin(), text.end());
  }();
  return record;
}

// The signature bundle whose header a request asks for is looked up in a folder of the fuzzer's
// own, never in the machine's data directory.
bool useOwnDataDirectory() {
  dataDirectory = fuzzScratchWide(fuzzScratchDirectory() + "/");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static auto request = std::make_unique<ControlMessage>();
  static auto reply = std::make_unique<ControlMessage>();
  static const bool ownData = useOwnDataDirectory();
  (void)ownData;
  // The first byte picks the setting: bit 0 the peer (root when set), bit 1 a stored control
  // password, bits 2-3 the management server (none, an empty name, an IPv4 address, an address
  // that does not resolve), bit 4 a peer that is gone (every send fails). The rest is the
  // record, zero-filled past the input as a cut-short receive would leave it.
  PeerCredentials peer;
  peer.pid = 1;
  peer.uid = (data[0] & 1) ? 0 : 1000;
  SettingsDatabase::instance()->setText("CC.Password.Value", (data[0] & 2) ? storedPassword() : L"", true);
  static const char* const servers[] = {nullptr, "", "192.0.2.7", "::1"};
  serverName = servers[(data[0] >> 2) & 3];
  ManagementHooks hooks;
  if (serverName != nullptr) hooks.serverName = configuredServer;
  setManagementHooks(hooks);
  std::memset(request.get(), 0, sizeof *request);
  const std::size_t length = size - 1 < sizeof *request ? size - 1 : sizeof *request;
  std::memcpy(request.get(), data + 1, length);
  // A root scan request walks the real file system; the fuzzer keeps to the refused form,
  // which still checks the record.
  // A root device event may remove a device node; device control has a target of its own.
  if (request->type == kManualScanRequest || request->type == kDeviceEventRequest) peer.uid = 1000;
  // Whatever is sent answers the request; a status reply names the configured server's
  // address, or " - " when there is none to name.
  const std::uint8_t type = request->type;
  const bool peerGone = (data[0] & 16) != 0;
  const char* const expectedAddress =
      serverName != nullptr && std::strcmp(serverName, "192.0.2.7") == 0 ? serverName : " - ";
  handleControlMessage(*request, peer, *reply, [type, expectedAddress, peerGone](const ControlMessage& record) {
    if (record.type != type + 1) std::abort();
    if (record.type == kStatusReply && std::strcmp(record.payload.status.serverAddress, expectedAddress) != 0)
      std::abort();
    return !peerGone;
  });
  return 0;
}
