// The daemon's side of the control socket: one thread per connection, each serving whole
// records one after another.
#pragma once

#include "shared/ControlMessage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <sys/types.h>

// Who is at the other end of a connection, as the kernel tells it.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool isRoot() const { return uid == 0; }
};

// False when the kernel gives no credentials for the socket.
bool readPeerCredentials(int fd, PeerCredentials& peer);

// Room for connections: root peers may hold more than the others, so that users without
// privileges can't crowd out the administrator.
inline constexpr int kMaxUserConnections = 8;
inline constexpr int kMaxControlConnections = 24;

// Takes a connection slot for the peer; false when its class is full. releaseConnectionSlot
// gives the slot back when the connection ends.
bool takeConnectionSlot(const PeerCredentials& peer);
void releaseConnectionSlot(const PeerCredentials& peer);

// What a "client_handler" thread starts with; the thread owns and frees it.
struct ControlConnection {
  int fd = -1;
  PeerCredentials peer;
};

// Body of a "client_handler" thread; its argument is a heap-allocated ControlConnection.
void* runClientHandler(void* connection);

// Sends one whole record to the connection's peer; false when the peer is gone. A record whose
// bytes from some offset on are all zero may say so (a scan's progress records), which lets the
// connection pass that tail without copying it; the bytes sent are the same either way.
class ControlSender {
 public:
  using Whole = std::function<bool(const ControlMessage&)>;
  using WithZeroTail = std::function<bool(const ControlMessage&, std::size_t zeroFrom)>;

  template <typename Send>
  requires std::is_invocable_r_v<bool, Send, const ControlMessage&> ControlSender(Send send)
      : whole_(std::move(send)) {}
  explicit ControlSender(WithZeroTail send)
      : whole_([send](const ControlMessage& record) { return send(record, sizeof record); }), withZeroTail_(send) {}

  bool operator()(const ControlMessage& record) const { return whole_(record); }
  bool operator()(const ControlMessage& record, std::size_t zeroFrom) const {
    return withZeroTail_ ? withZeroTail_(record, zeroFrom) : whole_(record);
  }

 private:
  Whole whole_;
  WithZeroTail withZeroTail_;
};

enum class ControlOutcome { Continue, Close };

// Serves one received record: checks it, answers through send, and says whether the
// connection goes on. reply is the connection's reply buffer.
ControlOutcome handleControlMessage(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply,
                                    const ControlSender& send);

// False when a request's text fields are not terminated inside their fields.
bool isWellFormedRequest(const ControlMessage& request);

// True for the requests every local user may make: versions, signature count, status.
bool isOpenRequest(std::uint8_t type);

void buildVersionReply(ControlMessage& reply);
void buildBundleHeaderReply(ControlMessage& reply);
void buildSignatureCountReply(ControlMessage& reply);
void buildStatusReply(ControlMessage& reply);
std::int32_t readSystemUptime(const char* path = "/proc/uptime");
void handlePasswordReset(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply);
std::int32_t clearControlPassword();

// The dotted-quad address of the management server, or " - " when none is configured or its
// name does not resolve.
std::string managementServerAddress(const std::string& hostName);
