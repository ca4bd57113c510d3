#include "service/StandIns.h"

#include "service/ControlServer.h"

#include <cstring>


namespace StandIn {

CloudClient::CloudClient(const std::wstring&, bool, const std::wstring&) {}

void setCloudThreadsRunning(bool) {}

void resumeInventoryMonitors() {}

void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = static_cast<std::uint8_t>(requestType + 1);
    send(reply);
}

}  // namespace StandIn
