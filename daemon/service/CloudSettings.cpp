#include "service/CloudSettings.h"

#include <sys/sysinfo.h>

#include "cloud/CloudClient.h"
#include "foundation/NetworkCard.h"
#include "foundation/OsDescription.h"
#include "service/StandIns.h"

void reloadCloudSettings()
{
    if (CloudClient* client = processCloudClient())
        client->refreshAgentState();
}

void readMachineFacts(MachineFacts& facts)
{
    facts.os.description = getOsDescription();
    facts.os.version = getOsVersion();
    facts.os.hostName = StandIn::getHostName();
    facts.memory.total = StandIn::getTotalPhysicalMemory();
    struct sysinfo memory {};
    if (facts.memory.total != 0 && sysinfo(&memory) == 0) {
        facts.memory.free = static_cast<std::uint64_t>(memory.freeram) * memory.mem_unit;
        facts.memoryKnown = true;
    }
    getNetworkCards(facts.networkCards);
}
