#include "service/ControlServer.h"
#include "service/SignatureReload.h"

#include "foundation/Log.h"
#include "foundation/PasswordRecord.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "transfer/ExactTransfer.h"
#include "service/ControlRecordWriter.h"
#include "service/DataDirectorySpace.h"
#include "service/ListingHandlers.h"
#include "service/ManagementHooks.h"
#include "protection/DeviceEventHandler.h"
#include "service/ManualScan.h"
#include "service/OnAccessGuardChoice.h"
#include "service/ServiceBody.h"
#include "scanner/core/Scanner.h"
#include "signatures/SignatureBundle.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReceiveIdleSeconds = 60;
constexpr std::int32_t kProgramVersion[4] = {3, 2, 5, 351};

std::atomic<int> userConnections{0};
std::atomic<int> allConnections{0};

template <std::size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

bool isListingRequest(std::uint8_t type) {
  return type >= kListProcessesRequest && type <= kListPackagesRequest && type % 2 == 0;
}

// A peer can make the daemon refuse records as fast as it sends them, of every type in turn: all
// the refusals of one peer's user are one kind of that user's lines, written at most once a
// second with the count held back, and charged to that user's bytes. Another user's refusal
// is theirs, and is written all the same.
constexpr const char* kRefusalLines = "control refusal";

int32_t lineUser(const PeerCredentials& peer) { return static_cast<int32_t>(peer.uid); }

// Answers a scan with one result record for the requested path itself, then the end record.
void sendSinglePathScanResult(const ControlMessage& request, ControlMessage& reply, std::int32_t result,
                              const ControlSender& send) {
  std::memset(&reply, 0, sizeof reply);
  reply.type = kManualScanReply;
  reply.payload.scanProgress.state = kScanStateFile;
  reply.payload.scanProgress.result = result;
  std::memcpy(reply.payload.scanProgress.path, request.payload.manualScan.path, sizeof reply.payload.scanProgress.path);
  if (!send(reply)) return;
  std::memset(&reply, 0, sizeof reply);
  reply.type = kManualScanReply;
  reply.payload.scanProgress.state = kScanStateEnd;
  send(reply);
}

// Ends the connection's share of the slots however the thread leaves.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(const PeerCredentials& peer) : peer_(peer) {}
  ~ConnectionSlot() { releaseConnectionSlot(peer_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  PeerCredentials peer_;
};

}  // namespace

bool readPeerCredentials(int fd, PeerCredentials& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) return false;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  return true;
}

bool takeConnectionSlot(const PeerCredentials& peer) {
  if (allConnections.fetch_add(1) >= kMaxControlConnections) {
    allConnections.fetch_sub(1);
    return false;
  }
  if (!peer.isRoot() && userConnections.fetch_add(1) >= kMaxUserConnections) {
    userConnections.fetch_sub(1);
    allConnections.fetch_sub(1);
    return false;
  }
  return true;
}

void releaseConnectionSlot(const PeerCredentials& peer) {
  if (!peer.isRoot()) userConnections.fetch_sub(1);
  allConnections.fetch_sub(1);
}

bool isOpenRequest(std::uint8_t type) {
  return type == kVersionRequest || type == kBundleHeaderRequest || type == kSignatureCountRequest ||
         type == kStatusRequest;
}

bool isWellFormedRequest(const ControlMessage& request) {
  switch (request.type) {
    case kManualScanRequest:
      return terminated(request.payload.manualScan.path) && terminated(request.payload.manualScan.userName);
    case kPasswordResetRequest:
      return terminated(request.payload.passwordReset.password);
    case kDeviceEventRequest:
      // Device control reads an unterminated document as an unreadable one and still
      // answers, as it does for every event.
      return true;
    default:
      return isControlRequest(request.type);
  }
}

void buildVersionReply(ControlMessage& reply) {
  reply.type = kVersionReply;
  for (int i = 0; i < 4; ++i) reply.payload.version.version[i] = kProgramVersion[i];
}

void buildBundleHeaderReply(ControlMessage& reply) {
  reply.type = kBundleHeaderReply;
  BundleHeaderReply& header = reply.payload.bundleHeader;
  std::uint32_t fts = 0, fv1 = 0, fv2 = 0, inService = 0;
  const bool readable = SignatureBundle::peekHeader(dataDirectory + L"vexo_003.dat", &fts, &fv1, &fv2);
  if (readable) signatureBundleVersion = fts;
  // "Success" only for the bundle whose signatures the scanner uses: a bundle that was
  // refused or did not build is no version of the signatures in service.
  if (readable && Scanner::signaturesInService(&inService) && inService == fts) {
    header.ok = 1;
    header.bundleTime = fts;
    header.bundleVersion1 = fv1;
    header.bundleVersion2 = fv2;
  } else {
    header.ok = 0;
  }
}

void buildSignatureCountReply(ControlMessage& reply) {
  reply.type = kSignatureCountReply;
  reply.payload.signatureCount.count = Scanner::signatureCount();
}

std::int32_t readSystemUptime(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  long long seconds = 0;
  int matched = std::fscanf(file, "%lld", &seconds);
  std::fclose(file);
  if (matched != 1 || seconds < 0 || seconds > INT32_MAX) return 0;
  return static_cast<std::int32_t>(seconds);
}

std::string managementServerAddress(const std::string& hostName) {
  static const std::string kNone = " - ";
  if (hostName.empty()) return kNone;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return kNone;
  char text[INET_ADDRSTRLEN] = "";
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  return ok ? std::string(text) : kNone;
}

void buildStatusReply(ControlMessage& reply) {
  reply.type = kStatusReply;
  StatusReply& status = reply.payload.status;
  status.managed = managementConnected.load() ? kStatusManaged : 0;
  if (!Scanner::signaturesInService(nullptr))
    status.managed |= kStatusNoSignatures;
  else if (signaturesNotCurrent())
    status.managed |= kStatusSignaturesNotCurrent;
  if (guardNotVetting()) {
    status.managed |= kStatusGuardNotVetting;
    status.guardOpensNotVetted = static_cast<std::uint32_t>(std::min<std::uint64_t>(guardOpensNotVetted(), UINT32_MAX));
  }
  if (dataDirectoryIsFull()) status.managed |= kStatusDataDirectoryFull;
  status.serviceUptime = static_cast<std::int32_t>(std::time(nullptr) - processStartTime);
  status.systemUptime = readSystemUptime();
  status.configTimeStamp = SettingsDatabase::instance()->getInt("meta.TimeStamp__Parent", 0);
  const ManagementHooks& management = managementHooks();
  const std::string address =
      managementServerAddress(management.serverName != nullptr ? management.serverName() : std::string());
  std::snprintf(status.serverAddress, sizeof status.serverAddress, "%s", address.c_str());
}

std::int32_t clearControlPassword() {
  SettingsDatabase::instance()->setText("CC.Password.Value", L"", true);
  return 1;
}

void handlePasswordReset(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply) {
  std::memset(&reply, 0, sizeof reply);
  reply.type = kPasswordResetReply;
  std::int32_t& result = reply.payload.passwordResetReply.result;
  // The kernel's word on the peer, never a process id the request carries.
  if (!peer.isRoot()) {
    result = 102;
    return;
  }
  const std::string stored = SettingsDatabase::instance()->getString("CC.Password.Value", "");
  if (stored.empty()) {
    result = clearControlPassword();
    return;
  }
  const char* offered = request.payload.passwordReset.password;
  if (offered[0] == '\0') {
    result = 110;
    return;
  }
  // Only the first 16 bytes of the field take part in the record.
  const auto* block = reinterpret_cast<const std::uint8_t*>(offered);
  result = verifyPasswordRecord(stored, block) ? clearControlPassword() : 102;
}

ControlOutcome handleControlMessage(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply,
                                    const ControlSender& send) {
  const std::uint8_t type = request.type;
  if (!isControlRequest(type)) {
    logUserLine(lineUser(peer), kRefusalLines, "ERROR", "Invalid message type: %d\n",
                static_cast<int>(static_cast<std::int8_t>(type)));
    return ControlOutcome::Continue;
  }
  if (!isWellFormedRequest(request)) {
    logUserLine(lineUser(peer), kRefusalLines, "ERROR", "Malformed control message of type %d\n", type);
    return ControlOutcome::Continue;
  }
  if (!peer.isRoot() && !isOpenRequest(type)) {
    logUserLine(lineUser(peer), kRefusalLines, "ERROR", "Control request %d refused for uid %d (pid %d)\n", type,
                static_cast<int>(peer.uid), static_cast<int>(peer.pid));
    if (type == kManualScanRequest) {
      // A user without privileges learns nothing about the path.
      sendSinglePathScanResult(request, reply, kScanResultUnauthorized, send);
      return ControlOutcome::Continue;
    }
    if (type == kPasswordResetRequest) {
      handlePasswordReset(request, peer, reply);
      send(reply);
      return ControlOutcome::Continue;
    }
    // No reply form says "refused" for these; ending the connection keeps the client from
    // waiting for records that will never come.
    return ControlOutcome::Close;
  }

  // Every reply starts from zero, so nothing of an earlier answer travels along.
  std::memset(&reply, 0, sizeof reply);
  switch (type) {
    case kVersionRequest:
      buildVersionReply(reply);
      send(reply);
      break;
    case kBundleHeaderRequest:
      buildBundleHeaderReply(reply);
      send(reply);
      break;
    case kSignatureCountRequest:
      buildSignatureCountReply(reply);
      send(reply);
      break;
    case kStatusRequest:
      buildStatusReply(reply);
      send(reply);
      break;
    case kPasswordResetRequest:
      handlePasswordReset(request, peer, reply);
      send(reply);
      break;
    case kDeviceEventRequest:
      handleDeviceEvent(request, reply);
      send(reply);
      break;
    case kManualScanRequest:
      handleManualScan(request, peer, reply, send);
      send(reply);
      break;
    default:
      if (isListingRequest(type)) serveListingRequest(request, reply, send);
      break;
  }
  return ControlOutcome::Continue;
}

void* runClientHandler(void* argument) {
  std::unique_ptr<ControlConnection> connection(static_cast<ControlConnection*>(argument));
  ConnectionSlot slot(connection->peer);
  signal(SIGPIPE, SIG_IGN);
  const int fd = connection->fd;

  // Over 1 MiB each: never on the thread's stack.
  auto request = std::make_unique<ControlMessage>();
  auto reply = std::make_unique<ControlMessage>();
  ControlRecordWriter writer(fd);
  const ControlSender send(ControlSender::WithZeroTail(
      [&writer](const ControlMessage& record, std::size_t zeroFrom) { return writer.send(record, zeroFrom); }));
  for (;;) {
    const std::int32_t received = receiveExactly(fd, nullptr, request.get(), sizeof *request, kReceiveIdleSeconds);
    // A record cut short by a peer that went away is dropped, not acted on.
    if (received < static_cast<std::int32_t>(sizeof *request)) break;
    if (handleControlMessage(*request, connection->peer, *reply, send) == ControlOutcome::Close) break;
  }
  close(fd);
  return nullptr;
}
