// Feeds arbitrary text to the readers of the kernel's network tables: the six socket tables, the
// two multicast tables and the route table. The kernel writes them, but a reader that overruns
// or loops on a line it does not expect would take the connection monitor down with it, so each
// must return and keep its promises on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NetworkCard.h"
#include "monitors/SocketTables.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const InterfaceAddresses interfaces(
      {{"lo", 4, "127.0.0.1"}, {"lo", 6, "::1"}, {"eth0", 4, "10.0.2.15"}, {"eth0", 6, "fe80::1"}});

  for (int32_t family : {4, 6}) {
    for (SocketProtocol protocol : {kSocketTcp, kSocketUdp, kSocketRaw}) {
      const std::vector<ConnectionRecord> records = parseSocketTable(text, protocol, family, interfaces);
      for (const ConnectionRecord& record : records) {
        check(record.inode != 0);
        check(record.family == family && record.protocol == protocol);
        check(record.interfaceName.size() <= 15);
        const ListeningSocketRecord listening(record);
        check(listening.inode == record.inode);
      }
    }
  }
  ConnectionRecord one;
  one.family = size % 2 == 0 ? 4 : 6;
  parseSocketLine(text, one);
  check(!tcpStateName(one.state).empty());

  MulticastGroupRecord buffer;
  std::vector<MulticastGroupRecord> groups;
  parseIgmpTable(text, buffer, groups);
  for (const MulticastGroupRecord& group : groups) check(group.family == 4 && group.interfaceName.size() <= 10);
  const size_t igmpGroups = groups.size();
  parseIgmp6Table(text, buffer, groups);
  for (size_t i = igmpGroups; i < groups.size(); ++i)
    check(groups[i].family == 6 && groups[i].interfaceName.size() <= 15);

  int32_t gateway = -7;
  if (!parseDefaultGateway(text, std::string_view(), gateway)) check(gateway == -7);
  int32_t ofInterface = -7;
  const bool found = parseDefaultGateway(text, "eth0", ofInterface);
  if (!found) check(ofInterface == -7);
  const int32_t card = parseDefaultGateway(std::string(text), std::string("eth0"));
  check(card == (found ? ofInterface : 0));
  return 0;
}
