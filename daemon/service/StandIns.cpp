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

std::string getHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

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

std::uint64_t getTotalPhysicalMemory()
{
    struct sysinfo facts {};
    if (sysinfo(&facts) != 0)
        return 0;
    return static_cast<std::uint64_t>(facts.totalram) * facts.mem_unit;
}

bool getPackagesJson(nlohmann::json& packages, bool)
{
    packages = nlohmann::json::array();
    return false;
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
