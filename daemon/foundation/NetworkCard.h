#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One network interface with an IPv4 or an IPv6 address (or both).
struct NetworkCard {
  std::string name;
  std::string operState;    // /sys/class/net/<name>/operstate
  std::string macAddress;   // /sys/class/net/<name>/address
  std::string ipv4Address;  // dotted
  std::string ipv6Address;
  std::string ipv4WithPrefix;  // dotted address, '/', prefix length
  int32_t defaultGateway = 0;  // gateway of the interface's default route, as in /proc/net/route
  int32_t mtu = -1;            // /sys/class/net/<name>/mtu; -1 when it cannot be read
};

// Replaces the list with one card per interface that has an IPv4 or an IPv6 address, sorted
// by interface name. Loopback interfaces and the addresses 0.0.0.0 and :: are left out; of
// several addresses of one family the last listed is kept.
void getNetworkCards(std::vector<NetworkCard>& cards);

// The gateway of the last default route (destination 0) in a /proc/net/route text, as the
// 32-bit value printed there: of the named interface, or of any with an empty name. The header
// line is skipped, and so is a route whose gateway is not a hexadecimal number. False, with
// `gateway` left as it was, when there is no such route. The last one wins because the
// connection monitor's look-ups read the table that way, and a card's gateway must agree.
bool parseDefaultGateway(std::string_view routeText, std::string_view interfaceName, int32_t& gateway);
// The same, 0 when the interface has no default route.
int32_t parseDefaultGateway(const std::string& routeText, const std::string& interfaceName);
