#include "service/StandIns.h"

#include "service/ControlServer.h"

#include <climits>
#include <cstring>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace StandIn {

void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = static_cast<std::uint8_t>(requestType + 1);
    send(reply);
}

}  // namespace StandIn
