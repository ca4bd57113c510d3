#include "monitors/SocketTables.h"

#include "monitors/ConnectionMonitor.h"

#include "foundation/NetworkCard.h"
#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const char kTcp6Header[] =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string v4(const ConnectionRecord& record, bool local = true) {
  return addressText((local ? record.addresses.ipv4.local : record.addresses.ipv4.remote).data(), 4);
}

std::string v6(const ConnectionRecord& record, bool local = true) {
  return addressText((local ? record.addresses.ipv6.local : record.addresses.ipv6.remote).data(), 6);
}

TEST(SocketTables, NamesOfTablesAndStates) {
  EXPECT_EQ(procNetFileName(kSocketTcp, 4), "tcp");
  EXPECT_EQ(procNetFileName(kSocketUdp, 4), "udp");
  EXPECT_EQ(procNetFileName(kSocketRaw, 4), "raw");
  EXPECT_EQ(procNetFileName(kSocketTcp, 6), "tcp6");
  EXPECT_EQ(procNetFileName(kSocketUdp, 6), "udp6");
  EXPECT_EQ(procNetFileName(kSocketRaw, 6), "raw6");
  const std::pair<int32_t, const char*> states[] = {
      {0, "UNDEFINED"}, {1, "ESTABLISHED"},    {6, "TIME_WAIT"},      {7, "CLOSE"},          {10, "LISTEN"},
      {11, "CLOSING"},  {12, "INVALID STATE"}, {-1, "INVALID STATE"}, {255, "INVALID STATE"}};
  for (const auto& [state, name] : states) EXPECT_EQ(tcpStateName(state), name) << state;
}

TEST(SocketTables, TableLinesWithTheirByteOrders) {
  const std::string tcp =
      std::string(kTcpHeader) +
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1234 1 "
      "0000000000000000 100 0 0 10 0\n" +
      "   1: 0100007F:9617 0100007F:CD60 06 00000000:00000000 03:00000CDB 00000000     0        0 0 3 "
      "0000000000000000\n" +
      "   2: 0A00020F:D2A4 08080808:01BB 01 0000001F:00000002 02:000000FA 00000003  1000        7 4294967301 2 "
      "0000000000000000 20 4 30 10 -1\n" +
      "   3: 0100007F:0016 0100007F:E000 00 00000000:00000000 00:00000000 00000000     0        0 77\n" +
      "   4: 0100007F:0016 0100007F:E000 0B 00000000:00000000 00:00000000 00000000     0        0 78\n" +
      "   5: 0100007F:0016 0100007F:E000 0C 00000000:00000000 00:00000000 00000000     0        0 79\n" +
      "   6: 0100007F:0016 0100007F:E000 FFFFFFFF 00000000:00000000 00:00000000 00000000     0        0 80\n" +
      "   7: 0100007F 0100007F:E000 01 00000000:00000000 00:00000000 00000000     0        0 81\n" +
      "   8: 0100007F:0016 0100007F:E000 01 00000000:00000000 00:00000000 00000000     0        0\n" +
      "   9: 0100007F0:0016 0100007F:E000 01 00000000:00000000 00:00000000 00000000     0        0 82\n" +
      "  10: 0100007F:0016 0100007F:E000 01 00000000:00000000 00:00000000 00000000     0        0 83x\n" +
      "  11: 0100007F:0016 0100007F:E000 01 00000000:00000000 00:00000000 00000000     0        0 84";
  InterfaceAddresses interfaces({{"lo", 4, "127.0.0.1"}, {"eth0", 4, "10.0.2.15"}});
  const std::vector<ConnectionRecord> records = parseSocketTable(tcp, kSocketTcp, 4, interfaces);
  ASSERT_EQ(records.size(), 7u) << "inode 0 and the broken lines give no record";

  EXPECT_EQ(v4(records[0]), "127.0.0.1");
  EXPECT_EQ(records[0].localPort, 631);
  EXPECT_EQ(v4(records[0], false), "0.0.0.0");
  EXPECT_EQ(records[0].state, 10);
  EXPECT_EQ(records[0].inode, 1234u);
  EXPECT_EQ(records[0].interfaceName, "lo");
  EXPECT_EQ(records[0].protocol, kSocketTcp);
  EXPECT_EQ(records[0].family, 4);

  const ConnectionRecord& full = records[1];
  EXPECT_EQ(v4(full), "15.2.0.10");
  EXPECT_EQ(full.localPort, 0xD2A4);
  EXPECT_EQ(v4(full, false), "8.8.8.8");
  EXPECT_EQ(full.remotePort, 443);
  EXPECT_EQ(full.state, 1);
  EXPECT_EQ(full.txQueue, 0x1Fu);
  EXPECT_EQ(full.rxQueue, 2u);
  EXPECT_EQ(full.timerActive, 2u);
  EXPECT_EQ(full.timerExpires, 0xFAu);
  EXPECT_EQ(full.retransmits, 3u);
  EXPECT_EQ(full.uid, 1000);
  EXPECT_EQ(full.timeout, 7);
  EXPECT_EQ(full.inode, 4294967301u) << "inodes past 32 bits";
  EXPECT_EQ(full.interfaceName, "") << "an address no interface carries";

  const int32_t states[] = {0, 11, 12, -1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[2 + i].state, states[i]);
    EXPECT_EQ(records[2 + i].localPort, 22);
  }
  EXPECT_EQ(records[6].inode, 84u) << "a last line without its newline";

  const std::string tcp6 =
      std::string(kTcp6Header) +
      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 500 1 0000000000000000 100 0 0 10 0\n" +
      "   1: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000100007F:C350 01 00000000:00000000 "
      "00:00000000 00000000     0        0 501 1 0000000000000000 100 0 0 10 0\n" +
      "   2: 000080FE00000000000000000100000A:0035 0000000000000000FFFF00000100007F:C350 01 00000000:00000000 "
      "00:00000000 00000000     0        0 502\n" +
      "   3: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 503\n" +
      "   4: 000000000000000000000000010000:1F90 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 504\n";
  InterfaceAddresses six({{"lo", 6, "::1"}, {"eth0", 6, "fe80::a00:1"}, {"lo", 4, "127.0.0.1"}});
  const std::vector<ConnectionRecord> records6 = parseSocketTable(tcp6, kSocketTcp, 6, six);
  ASSERT_EQ(records6.size(), 4u) << "an address of 30 digits is no IPv6 address";
  EXPECT_EQ(v6(records6[0]), "::");
  EXPECT_EQ(records6[0].interfaceName, "any");
  EXPECT_EQ(v6(records6[1]), "::1");
  EXPECT_EQ(records6[1].localPort, 8080);
  EXPECT_EQ(v6(records6[1], false), "::ffff:127.0.0.1") << "kept as an IPv6 address";
  EXPECT_EQ(records6[1].interfaceName, "lo");
  EXPECT_EQ(v6(records6[2]), "fe80::a00:1");
  EXPECT_EQ(records6[2].interfaceName, "eth0");
  EXPECT_EQ(v6(records6[3]), "::ffff:127.0.0.1");
  EXPECT_EQ(records6[3].interfaceName, "") << "a mapped address is looked up among IPv6 addresses only";
  EXPECT_EQ(records6[3].family, 6);
}

TEST(SocketTables, InterfaceNames) {
  InterfaceAddresses twice(
      {{"eth0", 4, "10.0.0.5"}, {"eth1", 4, "10.0.0.5"}, {"", 4, "10.0.0.9"}, {"eth1", 6, "10.0.0.9"}});
  EXPECT_EQ(twice.nameOfAddress("10.0.0.5", 4), "eth0") << "the first interface listed wins";
  EXPECT_EQ(twice.nameOfAddress("10.0.0.9", 4), "") << "an entry without a name gives none";
  EXPECT_EQ(twice.nameOfAddress("0.0.0.0", 4), "any");
  EXPECT_EQ(twice.nameOfAddress("::", 6), "any");
  EXPECT_EQ(twice.nameOfAddress("10.0.0.6", 4), "");

  // This machine: the loopback addresses name the loopback interface, as `ip -o addr` does.
  const uint8_t local4[4] = {127, 0, 0, 1};
  uint8_t local6[16] = {};
  local6[15] = 1;
  for (const bool six : {false, true}) {
    const std::string shown =
        commandOutput(std::string("ip -o addr show to ") + (six ? "::1" : "127.0.0.1") + " | awk '{print $2}'");
    const std::string loopback = shown.substr(0, shown.find('\n'));
    if (loopback.empty()) continue;
    EXPECT_EQ(six ? InterfaceAddresses::fetch().nameOfIpv6(local6) : InterfaceAddresses::fetch().nameOfIpv4(local4),
              loopback);
    EXPECT_EQ(
        six ? ConnectionMonitor::interfaceNameOfIpv6(local6, 6) : ConnectionMonitor::interfaceNameOfIpv4(local4, 4),
        loopback);
  }
}

TEST(SocketTables, IgmpTables) {
  const std::string indexed =
      "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
      "1\tlo        :     1      V3\n"
      "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
      "4\teth0longername :     2      V3\n"
      "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
      "\t\t\t\tFB0000E0     2 0:00000000\t\t0\n";
  MulticastGroupRecord buffer;
  std::vector<MulticastGroupRecord> groups;
  ASSERT_TRUE(parseIgmpTable(indexed, buffer, groups));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].interfaceName, "lo");
  EXPECT_EQ(addressText(groups[0].groupAddress.data(), 4), "224.0.0.1");
  EXPECT_EQ(groups[0].users, 1);
  EXPECT_EQ(groups[0].family, 4);
  EXPECT_EQ(groups[1].interfaceName, "eth0longer") << "cut to 10 characters";
  EXPECT_EQ(addressText(groups[2].groupAddress.data(), 4), "224.0.0.251");
  EXPECT_EQ(groups[2].users, 2);

  const std::string unindexed =
      "Device    : Count\n"
      "lo        :     1      V3\n"
      "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
  groups.clear();
  buffer = MulticastGroupRecord();
  ASSERT_TRUE(parseIgmpTable(unindexed, buffer, groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].interfaceName, "lo        ") << "the first 10 characters as they stand";

  groups.clear();
  buffer = MulticastGroupRecord();
  ASSERT_TRUE(parseIgmpTable("Idx\tDevice\n\t010000E0 1\n", buffer, groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].interfaceName, "") << "no device line before it";

  const char* const bogus[] = {
      "Idx\tDevice\n1\n",                     // a device line without its name
      "Idx\tDevice\nlo\n",                    // nor its index
      "Idx\tDevice\n1\tlo\n\tZZ 1\n",         // a group that is no number
      "Idx\tDevice\n1\tlo\n\t010000E0\n",     // nor its users count
      "Idx\tDevice\n1\tlo\n\t0100000E0 1\n",  // nor 8 digits
      "Device\nlo :\n",                       // shorter than 10 characters
      "Idx\tDevice\n\n",                      // an empty line
  };
  for (const char* table : bogus) {
    std::vector<MulticastGroupRecord> none;
    EXPECT_FALSE(parseIgmpTable(table, buffer, none)) << table;
  }
}

TEST(SocketTables, Igmp6Table) {
  const std::string table =
      "1    lo              ff020000000000000000000000000001     1 0000000C 0\n"
      "4    eth0            ff0200000000000000000001ff000002     3 00000004 0\n"
      "x    broken          ff020000000000000000000000000001     1 0000000C 0\n"
      "5    wlan0           ff02000000000000000000000000001      1 0000000C 0\n"
      "6    averyveryverylongname ff020000000000000000000000000001 1 0 0\n";
  MulticastGroupRecord buffer;
  std::vector<MulticastGroupRecord> groups;
  parseIgmp6Table(table, buffer, groups);
  ASSERT_EQ(groups.size(), 2u) << "the first line is a membership too; broken lines add none";
  EXPECT_EQ(groups[0].interfaceName, "lo");
  EXPECT_EQ(addressText(groups[0].groupAddress.data(), 6), "ff02::1");
  EXPECT_EQ(groups[0].family, 6);
  EXPECT_EQ(groups[1].interfaceName, "eth0");
  EXPECT_EQ(addressText(groups[1].groupAddress.data(), 6), "ff02::1:ff00:2");
  EXPECT_EQ(groups[1].users, 3);
}

TEST(SocketTables, DefaultRoutesTheLaterOneWins) {
  const std::string routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t020200C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth2\t00000000\tnothex\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth2\t0\t00000000\t0001\n";
  EXPECT_EQ(parseDefaultGateway(routes, "eth0"), 0x020200C0) << "a card's gateway";
  EXPECT_EQ(parseDefaultGateway(routes, "eth1"), 0x0101A8C0);
  EXPECT_EQ(parseDefaultGateway(routes, "eth3"), 0);
  int32_t gateway = 5;
  EXPECT_TRUE(parseDefaultGateway(std::string_view(routes), "eth2", gateway));
  EXPECT_EQ(gateway, 0) << "a default route without a gateway still is one";

  TempDir root;
  root.write("proc/net/route", routes);
  {
    SystemFixtureScope scope(root.path());
    int32_t any = -1;
    getDefaultGateway(any);
    EXPECT_EQ(any, 0) << "eth2's is the last default route";
    int32_t of = -1;
    getInterfaceGateway(of, "eth0");
    EXPECT_EQ(of, 0x020200C0);
    getInterfaceGateway(of, "eth1");
    EXPECT_EQ(of, 0x0101A8C0);
    of = 7;
    getInterfaceGateway(of, "eth3");
    EXPECT_EQ(of, 7) << "no default route of that interface: unchanged";
    root.write("proc/net/route",
               "Iface\tDestination\tGateway\n"
               "eth0\t00000000\t010200C0\t0003\t0\t0\t0\n");
    getDefaultGateway(any);
    EXPECT_EQ(any, 0x010200C0);
    root.write("proc/net/route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\n");
    any = 9;
    getDefaultGateway(any);
    EXPECT_EQ(any, 9) << "the first line is the header, whatever it holds";
    std::remove((root.path() + "/proc/net/route").c_str());
    getDefaultGateway(any);
    EXPECT_EQ(any, 9) << "an unreadable table: unchanged";
  }
}

TEST(SocketTables, OnThisMachineTheGatewayIsTheRouteCommandsOne) {
  const std::string shown = commandOutput("ip -4 route show default");
  std::istringstream words(shown);
  std::string word, via, device;
  while (words >> word) {
    if (word == "via" && via.empty())
      words >> via;
    else if (word == "dev" && device.empty())
      words >> device;
  }
  int32_t gateway = 0;
  getDefaultGateway(gateway);
  int32_t ofDevice = 0;
  getInterfaceGateway(ofDevice, device);
  if (via.empty()) {
    EXPECT_EQ(gateway, 0);
    return;
  }
  in_addr address{};
  address.s_addr = static_cast<uint32_t>(gateway);
  EXPECT_EQ(inet_ntoa(address), via);
  EXPECT_EQ(ofDevice, gateway);
}

TEST(SocketTables, OnThisMachineTheMembershipsAreThoseOfIpMaddr) {
  std::string text;
  MulticastGroupRecord buffer;
  std::vector<MulticastGroupRecord> groups;
  ASSERT_TRUE(readSystemFile("/proc/net/igmp", text));
  ASSERT_TRUE(parseIgmpTable(text, buffer, groups));
  if (readSystemFile("/proc/net/igmp6", text)) parseIgmp6Table(text, buffer, groups);
  std::multiset<std::string> ours;
  for (const MulticastGroupRecord& group : groups)
    ours.insert(group.interfaceName + " " + addressText(group.groupAddress.data(), group.family));

  // `ip maddr` names each interface on a line "N:\tname", then its groups as "inet X" lines.
  std::multiset<std::string> theirs;
  std::istringstream lines(commandOutput("ip maddr"));
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (!first.empty() && first.back() == ':')
      current = second;
    else if (first == "inet" || first == "inet6")
      theirs.insert(current + " " + second);
  }
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
}

}  // namespace
