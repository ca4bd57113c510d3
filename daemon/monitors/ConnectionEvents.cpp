// The network events of the connection monitor: one socket that came or went, with the process
// that holds it, handed to the cloud client.
#include "monitors/ConnectionMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "monitors/ExecutableFacts.h"
#include "monitors/ProcessGuids.h"

#include <cstdio>
#include <iostream>

namespace {

constexpr EventCategory kCategoryEvent = 0;
constexpr EventObjectType kTypeNetwork = 5;
constexpr EventEngine kEngineFirewall = 2;
constexpr IpProtocol kIpProtocolOther = 6;

EventHeader networkHeader(EventTrigger trigger) {
  // The service's own account, not the socket owner's: the owner is in the process part.
  EventHeader header = monitorEventHeader(kCategoryEvent, kTypeNetwork, trigger, kEngineFirewall);
  return header;
}

// The process part from the owner recorded with the socket; empty for a socket no process
// listed, so the event carries no process at all. Such an event is still charged to the account
// the socket belongs to (`socketUser`), which the cloud client reads from the part's user name
// and never writes without a process.
ProcessInfo ownerInfo(const ProcessRecord& owner, const ProcessRecord& parent, const std::string& socketUser,
                      ProcessGuidTable& guids, bool hash) {
  ProcessInfo process;
  process.processId = owner.pid;
  if (owner.pid == 0) {
    process.userName = fromUtf8(socketUser);
    return process;
  }
  process.commandLine = fromUtf8(owner.commandLine);
  process.name = fromUtf8(owner.name);
  process.userName = fromUtf8(owner.userName);
  guids.getProcessGuid(owner, &process.guid);
  process.parentProcessId = parent.pid;
  if (parent.pid != 0) {
    process.parentCommandLine = fromUtf8(parent.commandLine);
    process.parentName = fromUtf8(parent.name);
    guids.getProcessGuid(parent, &process.parentGuid);
  }
  fillProgramFacts(owner, process.executable, hash);
  return process;
}

void publish(EventPublisher* client, EventTrigger trigger, const ProcessInfo& process,
             const NetworkConnection& connection) {
  client->publishConnectionEvent(networkHeader(trigger), process, connection, DetectionInfo());
}

}  // namespace

IpProtocol ipProtocolCode(SocketProtocol protocol, int32_t family) {
  if (protocol == kSocketTcp) return family == 6 ? 3 : 2;
  if (protocol == kSocketUdp) return family == 6 ? 5 : 4;
  return kIpProtocolOther;
}

void ConnectionMonitor::publishListeningSocketEvent(const ListeningSocketRecord& record, EventTrigger trigger) {
  EventPublisher* client = publisherOr(options_.cloudClient);
  // Before the service body made the cloud client, or after it went, nothing is sent.
  if (client == nullptr) return;
  NetworkConnection connection;
  connection.ipProtocol = ipProtocolCode(record.protocol, record.family);
  // A listening socket waits for peers to come in.
  connection.direction = kTrafficIncoming;
  connection.source.address = addressText(record.localAddress.data(), record.family);
  if (connection.source.address.empty())
    std::fprintf(stderr, "%s | ERROR | Error converting source IPv6 address to string\n", logTimestamp());
  connection.source.port = record.localPort;
  ProcessGuidTable& guids = options_.guids != nullptr ? *options_.guids : ProcessGuidTable::processWide();
  publish(client, trigger,
          ownerInfo(record.owner, record.ownerParent, record.userName, guids, options_.hashExecutables), connection);
}

void ConnectionMonitor::publishSocketEvent(const ConnectionRecord& record, EventTrigger trigger) {
  EventPublisher* client = publisherOr(options_.cloudClient);
  // Before the service body made the cloud client, or after it went, nothing is sent.
  if (client == nullptr) return;
  NetworkConnection connection;
  connection.ipProtocol = ipProtocolCode(record.protocol, record.family);
  connection.direction = directionOf(record);
  const bool six = record.family == 6;
  connection.source.address =
      six ? addressText(record.addresses.ipv6.local.data(), 6) : addressText(record.addresses.ipv4.local.data(), 4);
  if (connection.source.address.empty()) std::cerr << "Error converting source IPv6 address to string" << std::endl;
  connection.source.port = record.localPort;
  connection.destination.address =
      six ? addressText(record.addresses.ipv6.remote.data(), 6) : addressText(record.addresses.ipv4.remote.data(), 4);
  if (connection.destination.address.empty())
    std::cerr << "Error converting destination IPv6 address to string" << std::endl;
  connection.destination.port = record.remotePort;
  ProcessGuidTable& guids = options_.guids != nullptr ? *options_.guids : ProcessGuidTable::processWide();
  publish(client, trigger,
          ownerInfo(record.owner, record.ownerParent, record.userName, guids, options_.hashExecutables), connection);
}
