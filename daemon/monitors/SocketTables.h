#pragma once

// The kernel's socket, multicast and routing tables under /proc/net as records: the readers are
// pure functions over the tables' text, so tests and the fuzz target feed them captured tables.

#include "monitors/ProcessRecord.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

using SocketProtocol = int32_t;
constexpr SocketProtocol kSocketTcp = 0;
constexpr SocketProtocol kSocketUdp = 1;
constexpr SocketProtocol kSocketRaw = 2;

// Both end points of a socket, in network byte order; `family` of the record says which pair
// holds them. The larger pair comes first, so a value-initialised record is zero throughout.
union SocketAddresses {
  struct {
    std::array<uint8_t, 16> local;
    std::array<uint8_t, 16> remote;
  } ipv6;
  struct {
    std::array<uint8_t, 4> local;
    std::array<uint8_t, 4> remote;
  } ipv4;
};

// One socket of a socket table that is not listening.
struct ConnectionRecord {
  SocketAddresses addresses{};
  int32_t localPort = 0;
  int32_t remotePort = 0;
  int32_t state = 0;
  ProcessRecord owner;
  ProcessRecord ownerParent;
  int32_t uid = -1;
  uint32_t timerActive = 0;
  int32_t timeout = 0;
  uint64_t retransmits = 0;
  uint64_t rxQueue = 0;
  uint64_t txQueue = 0;
  uint64_t inode = 0;
  uint64_t timerExpires = 0;
  std::string interfaceName;  // at most 15 characters, "any" or empty
  std::string userName;       // at most 255 characters, or "UNKNOWN"
  SocketProtocol protocol = kSocketTcp;
  int32_t family = 4;
};

// One socket in state LISTEN.
struct ListeningSocketRecord {
  ListeningSocketRecord() = default;
  explicit ListeningSocketRecord(const ConnectionRecord& record);

  std::array<uint8_t, 16> localAddress{};  // IPv4 in the first 4 bytes
  int32_t localPort = 0;
  int32_t state = 10;
  ProcessRecord owner;
  ProcessRecord ownerParent;
  int32_t uid = -1;
  uint64_t inode = 0;
  std::string interfaceName;
  std::string userName;
  SocketProtocol protocol = kSocketTcp;
  int32_t family = 4;
};

// One multicast group membership of an interface.
struct MulticastGroupRecord {
  std::array<uint8_t, 16> groupAddress{};  // IPv4 in the first 4 bytes
  std::string interfaceName;
  int32_t users = 0;
  int32_t family = 4;
};

constexpr int32_t kTcpStateListen = 10;

// "tcp", "udp" or "raw", with "6" for family 6: the table's name under "/proc/net/".
std::string procNetFileName(SocketProtocol protocol, int32_t family);
// The TCP state's name; "INVALID STATE" outside 0..11.
std::string tcpStateName(int32_t state);

// The text of an address as events and look-ups write it: dotted decimal for family 4, the
// usual IPv6 form for family 6. Empty when the conversion fails.
std::string addressText(const uint8_t* address, int32_t family);

// Interface addresses as one getifaddrs call saw them, in its order. A scan takes one such
// snapshot and answers every line from it.
class InterfaceAddresses {
 public:
  struct Entry {
    std::string name;
    int32_t family = 4;
    std::string address;  // text, as `addressText` writes it
  };

  InterfaceAddresses() = default;
  explicit InterfaceAddresses(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  // The machine's interface addresses now; none when they cannot be listed.
  static InterfaceAddresses fetch();
  static InterfaceAddresses fromList(const ifaddrs* list);

  // "any" for the wildcard addresses "0.0.0.0" and "::"; otherwise the first interface that
  // carries exactly this address text in this family; empty when none does.
  std::string nameOfAddress(const std::string& text, int32_t family) const;
  std::string nameOfIpv4(const uint8_t* address) const;
  // Empty, with an ERROR line, when the address cannot be written as text.
  std::string nameOfIpv6(const uint8_t* address) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// One line of a socket table into `record` (protocol and family already set, as the table's).
// False for a line that lacks a column or holds something other than the kernel writes; the
// record is then not to be used. The interface name and the owner are not filled here.
bool parseSocketLine(std::string_view line, ConnectionRecord& record);
// Every socket of a table's text, header line skipped: lines that do not parse and lines whose
// inode is 0 (sockets in TIME_WAIT among them) give no record. Interface names come from
// `interfaces`.
std::vector<ConnectionRecord> parseSocketTable(std::string_view text, SocketProtocol protocol, int32_t family,
                                               const InterfaceAddresses& interfaces);

// The memberships of an "igmp" table's text, appended to `memberships` in file order. `buffer`
// is the scan's working record: each group line takes the name of the device line before it.
// False, with an ERROR line, at a bogus line: the caller abandons its multicast scan.
bool parseIgmpTable(std::string_view text, MulticastGroupRecord& buffer,
                    std::vector<MulticastGroupRecord>& memberships);
// The memberships of an "igmp6" table's text; lines that do not parse add nothing.
void parseIgmp6Table(std::string_view text, MulticastGroupRecord& buffer,
                     std::vector<MulticastGroupRecord>& memberships);

// The gateway of the last default route in "/proc/net/route", as the kernel prints it (network
// byte order once in memory); the output is left as it was when there is none or the table
// cannot be read.
void getDefaultGateway(int32_t& gateway);
// The same for the default routes of one interface only.
void getInterfaceGateway(int32_t& gateway, const std::string& interfaceName);
