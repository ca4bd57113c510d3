/*
 * Checks the network helpers mostly with tables of fixed inputs: address text, name lookup,
 * network path prefixes, the localhost rewrite and the route table parser. One last test reads the
 * real cards and asserts only what should hold on any machine.
 */
#include "foundation/NetworkHelpers.h"

#include "foundation/NetworkCard.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Ipv4, TextOfAddressValues) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0x0100000A, "10.0.0.1"},        {0x0100007F, "127.0.0.1"}, {0, ""},
      {0xFFFFFFFF, "255.255.255.255"}, {0x010200C0, "192.0.2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4ToText(c.value), c.text);
}

TEST(Ipv4, ResolvesLocalNames) {
  EXPECT_EQ(resolveIPv4("127.0.0.1"), 0x0100007Fu);
  EXPECT_EQ(resolveIPv4("10.1.2.3"), 0x0302010Au);
  EXPECT_EQ(resolveIPv4("localhost"), 0x0100007Fu);
  EXPECT_EQ(resolveIPv4(""), 0u);
}

TEST(NetworkPath, Prefixes) {
  // Matching is case-sensitive and needs the closing separator, so "\Device\Mup" alone fails while
  // "\Device\Mup\x" passes.
  struct Case {
    const wchar_t* path;
    bool expected;
  } cases[] = {
      {L"\\Device\\LanmanRedirector\\server\\share", true},
      {L"\\\\server\\share", true},
      {L"\\Device\\Mup\\x", true},
      {L"\\device\\mup\\x", false},
      {L"\\Device\\Mup", false},
      {L"/mnt/share", false},
      {L"\\", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNetworkPathWide(c.path), c.expected) << c.path;
}

TEST(InterfaceForHost, EmptyRecordAndLocalhostRewrite) {
  // Only the whole name counts, in either case; a trailing dot keeps the host as it was.
  struct Case {
    std::string host;
    std::string after;
  } cases[] = {
      {"LocalHost", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"localhost.", "localhost."},
      {"example.org", "example.org"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string host = c.host;
    // The parity of the length just varies the flag: "example.org" has 11 characters and passes
    // false, "localhost." has 10 and passes true. The record is the same for both.
    NetworkInterfaceRecord record = networkInterfaceForHost(host, c.host.size() % 2 == 0);
    EXPECT_EQ(host, c.after);
    EXPECT_EQ(record.status, -1);
    EXPECT_TRUE(record.macAddress.empty());
    EXPECT_TRUE(record.name.empty());
    EXPECT_TRUE(record.addresses.empty());
  }
}

TEST(NetworkCards, DefaultGatewayOfAnInterface) {
  // The first eth0 row has a nonzero destination, so it must be passed over for the second one,
  // whose gateway 010200C0 is 192.0.2.1. The "bad" row has a gateway that isn't hexadecimal.
  const std::string routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth1\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "bad\t00000000\tzz\t0003\n";
  EXPECT_EQ(parseDefaultGateway(routes, "eth0"), 0x010200C0);
  // This value is above the signed 32-bit maximum, so the result is negative and the expectation
  // needs the same cast.
  EXPECT_EQ(parseDefaultGateway(routes, "eth1"), static_cast<int32_t>(0xFE01A8C0u));
  EXPECT_EQ(parseDefaultGateway(routes, "eth2"), 0);
  EXPECT_EQ(parseDefaultGateway(routes, "bad"), 0);
  EXPECT_EQ(parseDefaultGateway("", "eth0"), 0);
}

TEST(NetworkCards, OnThisMachineEachCardHasAnAddress) {
  std::vector<NetworkCard> cards;
  getNetworkCards(cards);
  EXPECT_TRUE(std::is_sorted(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  for (const auto& card : cards) {
    EXPECT_FALSE(card.ipv4Address.empty() && card.ipv6Address.empty()) << card.name;
    if (!card.ipv4Address.empty()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(card.ipv4WithPrefix.rfind(card.ipv4Address + "/", 0), 0u) << card.ipv4WithPrefix;
    }
    EXPECT_FALSE(card.operState.empty()) << card.name;
    EXPECT_GT(card.mtu, 0) << card.name;
  }
}

}  // namespace
