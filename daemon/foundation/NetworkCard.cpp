/*
 * Builds the list of network interfaces in two passes. The first walks the addresses from
 * getifaddrs and merges them into one card per interface name; the second drops cards without an
 * address and fills in the rest from sysfs and the route table. The route parser works on text
 * alone, so it can be used without touching the system.
 */
#include "foundation/NetworkCard.h"

#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"

#include <algorithm>
#include <charconv>
#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <map>
#include <netinet/in.h>
#include <sstream>

namespace {

// A whole token as one unsigned hexadecimal number of at most 64 bits.
bool parseHexToken(std::string_view token, uint64_t& value) {
  // Sixteen hex digits fill 64 bits exactly, so a longer token is refused before conversion.
  if (token.empty() || token.size() > 16) return false;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
  // The end check refuses tokens that are only partly hexadecimal: "12G" stops after two digits.
  return error == std::errc() && end == token.data() + token.size();
}

}  // namespace

bool parseDefaultGateway(std::string_view routeText, std::string_view interfaceName, int32_t& gateway) {
  bool found = false;
  bool header = true;
  while (!routeText.empty()) {
    const size_t newline = routeText.find('\n');
    std::string_view line = routeText.substr(0, newline);
    // A last line without a line end has to consume all the remaining text, or the loop would not
    // finish.
    routeText.remove_prefix(newline == std::string_view::npos ? routeText.size() : newline + 1);
    if (header) {
      header = false;
      continue;
    }
    // Only the first three columns matter: interface, destination and gateway.
    std::string_view tokens[3];
    size_t count = 0;
    while (count < 3) {
      const size_t begin = line.find_first_not_of(" \t\r\v\f");
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const size_t length = std::min(line.find_first_of(" \t\r\v\f"), line.size());
      tokens[count++] = line.substr(0, length);
      line.remove_prefix(length);
    }
    if (count < 3 || (!interfaceName.empty() && tokens[0] != interfaceName)) continue;
    uint64_t destination = 0;
    uint64_t value = 0;
    if (!parseHexToken(tokens[1], destination) || destination != 0 || !parseHexToken(tokens[2], value)) continue;
    // The low 32 bits are kept. On a little-endian machine "0101A8C0" becomes 0x0101A8C0, whose
    // lowest byte is 192, so it means 192.168.1.1.
    gateway = static_cast<int32_t>(static_cast<uint32_t>(value));
    found = true;
  }
  return found;
}

int32_t parseDefaultGateway(const std::string& routeText, const std::string& interfaceName) {
  int32_t gateway = 0;
  // An empty name would match the routes of every interface in the other overload, so it is
  // answered here.
  if (interfaceName.empty()) return 0;
  parseDefaultGateway(std::string_view(routeText), std::string_view(interfaceName), gateway);
  return gateway;
}

void getNetworkCards(std::vector<NetworkCard>& cards) {
  cards.clear();
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::map<std::string, NetworkCard> byName;  // sorted by interface name
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    // The entry is made before the address is judged, so loopback and address-less interfaces get
    // a card too; the second pass leaves those out.
    NetworkCard& card = byName[entry->ifa_name];
    card.name = entry->ifa_name;
    const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (loopback || address->sin_addr.s_addr == 0 ||
          inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr)
        continue;
      card.ipv4Address = text;
      int32_t prefix = 0;
      // Without a netmask the prefix stays 0 and the text ends in "/0".
      if (entry->ifa_netmask != nullptr)
        prefix = netmaskPrefixLength(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      card.ipv4WithPrefix = card.ipv4Address + "/" + std::to_string(prefix);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (loopback || IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr) ||
          inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr)
        continue;
      card.ipv6Address = text;
    }
  }
  freeifaddrs(list);

  std::string routes;
  // Read once, so that all cards take their gateway from the same text.
  readSystemFile("/proc/net/route", routes);
  for (auto& [name, card] : byName) {
    if (card.ipv4Address.empty() && card.ipv6Address.empty()) continue;
    const std::string base = systemPath("/sys/class/net/" + name + "/");
    if (isRegularFile(base + "operstate")) card.operState = readFirstLine(base + "operstate");
    if (isRegularFile(base + "address")) card.macAddress = readFirstLine(base + "address");
    if (isRegularFile(base + "mtu")) card.mtu = parseIntStrict(readFirstLine(base + "mtu"));
    card.defaultGateway = parseDefaultGateway(routes, name);
    cards.push_back(card);
  }
}
