#include "service/StandIns.h"

#include "foundation/NetworkCard.h"
#include "foundation/SystemRoot.h"
#include "service/ControlServer.h"

#include <climits>
#include <cstring>
#include <sstream>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace StandIn {

void setCloudThreadsRunning(bool) {}

std::int32_t getDefaultGateway()
{
    std::string routes;
    if (!readSystemFile("/proc/net/route", routes))
        return 0;
    // The first default route names the interface; the foundation's parser reads its gateway.
    std::istringstream lines(routes);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, destination;
        if (fields >> name >> destination && destination == "00000000")
            return parseDefaultGateway(routes, name);
    }
    return 0;
}

bool getAutorunsJson(nlohmann::json& autoruns, bool)
{
    autoruns = nlohmann::json::array();
    return false;
}

void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = static_cast<std::uint8_t>(requestType + 1);
    send(reply);
}

}  // namespace StandIn
