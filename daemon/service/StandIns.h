// Stand-ins for the services that the service body starts but that other subsystems own: the
// management-server connection, the cloud client, the inventory monitors and device control.
// Each carries the name of the real service and does the least that keeps the daemon honest:
// nothing is sent to the cloud, no list can be obtained. When a subsystem lands, its stand-in
// here is deleted and the service body calls the real one.
#pragma once

#include "service/ControlServer.h"
#include "shared/ControlMessage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace StandIn {

// ---- Exact-length transfers over a plain socket (shared with the management client). ----
// Receives in pieces of at most 64 KiB until n bytes are in; the count so far when the peer
// closes; -1 on an error or after idleSeconds of a socket that keeps reporting it would block.
long receiveExactly(int fd, void* buffer, std::size_t n, int idleSeconds);
// Sends in pieces of at most 64 KiB; n, or -1 on an error or a send that returns 0.
long sendExactly(int fd, const void* buffer, std::size_t n);

// ---- Management-server connection: never connected, no server configured. ----
extern std::atomic<bool> managementConnected;
void startServerConnection();
std::string managementServerName();

// ---- Cloud client: keeps nothing, sends nothing. ----
class CloudClient {
public:
    CloudClient(const std::wstring& storePath, bool managementSync, const std::wstring& dataDir);
};
void setCloudThreadsRunning(bool running);

// ---- Inventory monitors: none runs. ----
void resumeInventoryMonitors();

// ---- Control requests served by other subsystems. ----
// Device control: the reply says the event was received, and nothing is decided.
void handleDeviceEvent(const ControlMessage& request, ControlMessage& reply);

// Inventory listings: the list cannot be obtained, which is one record whose status is 0.
void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send);

}  // namespace StandIn
