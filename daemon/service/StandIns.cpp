#include "service/StandIns.h"

#include "service/ControlServer.h"

#include <climits>
#include <cstring>

#include <sys/sysinfo.h>
#include <unistd.h>

namespace StandIn {

std::string getHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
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

void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = static_cast<std::uint8_t>(requestType + 1);
    send(reply);
}

}  // namespace StandIn
