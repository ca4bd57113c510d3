#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One network interface with an IPv4 or an IPv6 address (or both).
struct NetworkCard {
    std::string name;
    std::string operState;      // /sys/class/net/<name>/operstate
    std::string macAddress;     // /sys/class/net/<name>/address
    std::string ipv4Address;    // dotted
    std::string ipv6Address;
    std::string ipv4WithPrefix; // dotted address, '/', prefix length
    int32_t defaultGateway = 0; // gateway of the interface's default route, as in /proc/net/route
    int32_t mtu = -1;           // /sys/class/net/<name>/mtu; -1 when it cannot be read
};

// Replaces the list with one card per interface that has an IPv4 or an IPv6 address, sorted
// by interface name. Loopback interfaces and the addresses 0.0.0.0 and :: are left out; of
// several addresses of one family the last listed is kept.
void getNetworkCards(std::vector<NetworkCard>& cards);

// The gateway of the default route (destination 0) of the interface in a /proc/net/route
// text, as the 32-bit value printed there; 0 when the interface has no default route.
int32_t parseDefaultGateway(const std::string& routeText, const std::string& interfaceName);
