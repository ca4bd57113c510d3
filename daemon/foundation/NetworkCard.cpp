#include "foundation/NetworkCard.h"

#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <map>
#include <netinet/in.h>
#include <sstream>

int32_t parseDefaultGateway(const std::string& routeText, const std::string& interfaceName)
{
    std::istringstream lines(routeText);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        if (!(fields >> name >> destination >> gateway) || name != interfaceName)
            continue;
        if (destination != "00000000")
            continue;
        char* end = nullptr;
        unsigned long value = std::strtoul(gateway.c_str(), &end, 16);
        if (end == gateway.c_str() || *end != '\0' || value > 0xFFFFFFFFul)
            continue;
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    return 0;
}

void getNetworkCards(std::vector<NetworkCard>& cards)
{
    cards.clear();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    std::map<std::string, NetworkCard> byName;  // sorted by interface name
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr)
            continue;
        NetworkCard& card = byName[entry->ifa_name];
        card.name = entry->ifa_name;
        const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (loopback || address->sin_addr.s_addr == 0
                || inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr)
                continue;
            card.ipv4Address = text;
            int32_t prefix = 0;
            if (entry->ifa_netmask != nullptr)
                prefix = netmaskPrefixLength(
                    reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            card.ipv4WithPrefix = card.ipv4Address + "/" + std::to_string(prefix);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (loopback || IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr)
                || inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr)
                continue;
            card.ipv6Address = text;
        }
    }
    freeifaddrs(list);

    std::string routes;
    readSystemFile("/proc/net/route", routes);
    for (auto& [name, card] : byName) {
        if (card.ipv4Address.empty() && card.ipv6Address.empty())
            continue;
        const std::string base = systemPath("/sys/class/net/" + name + "/");
        if (isRegularFile(base + "operstate"))
            card.operState = readFirstLine(base + "operstate");
        if (isRegularFile(base + "address"))
            card.macAddress = readFirstLine(base + "address");
        if (isRegularFile(base + "mtu"))
            card.mtu = parseIntStrict(readFirstLine(base + "mtu"));
        card.defaultGateway = parseDefaultGateway(routes, name);
        cards.push_back(card);
    }
}
