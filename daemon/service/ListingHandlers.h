// The inventory listings of the control socket: each copies a monitor's list, then streams it
// from the copy, one record per entry (status 1), then one end record (status 2, the total) in
// which the last entry's fields stay. A list that cannot be obtained is one record of status 0.
// The monitors' locks are never held while sending.
#pragma once

#include "monitors/CronjobMonitor.h"
#include "service/ControlServer.h"
#include "shared/ControlMessage.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

struct ProcessRecord;
struct UserRecord;
struct GroupRecord;
struct KernelModuleRecord;
struct ConnectionRecord;
struct ListeningSocketRecord;
struct MulticastGroupRecord;
struct AutorunEntry;
struct ServiceRecord;
struct PackageRecord;

// ---- Filling one row. Each zeroes its row first (status and total included); every text
// field receives at most its width, every name list its first 256 names beside the true count.
void fillProcessRow(const ProcessRecord& record, ProcessRow& row);
void fillUserRow(const UserRecord& record, UserRow& row);
void fillGroupRow(const GroupRecord& record, GroupRow& row);
void fillCrontabRow(const CronjobMonitor::CrontabJob& job, CrontabRow& row);
void fillAnacronRow(const CronjobMonitor::AnacronJob& job, AnacronRow& row);
void fillKernelModuleRow(const KernelModuleRecord& record, KernelModuleRow& row);
void fillConnectionRow(const ConnectionRecord& record, ConnectionRow& row);
void fillListeningSocketRow(const ListeningSocketRecord& record, ListeningSocketRow& row);
// Zeroes the whole shared space of ConnectionsReply, not only the group's part of it, so that
// nothing of a connection row sent before travels along.
void fillMulticastGroupRow(const MulticastGroupRecord& record, ConnectionsReply& reply);
void fillAutorunRow(const AutorunEntry& entry, AutorunRow& row);
void fillServiceRow(const ServiceRecord& record, ServiceRow& row);
void fillPackageRow(const PackageRecord& record, PackageRow& row);

// "tcp", "udp" or "raw" by protocol number, "6" appended for a socket that is not IPv4.
std::string socketProtocolText(std::int32_t protocol, std::int32_t family);

// ---- The stream of one listing, over a list already copied. `obtained` false: the getter
// failed, and one record of status 0 goes out.
template <typename Row>
void streamListing(ControlMessage& reply, std::uint8_t replyType, Row ControlMessage::Payload::*member, bool obtained,
                   std::size_t count, const std::function<void(std::size_t index, Row& row)>& fill,
                   const ControlSender& send) {
  std::memset(&reply, 0, sizeof reply);
  reply.type = replyType;
  Row& row = reply.payload.*member;
  // Everything past the row is zero in every record of the stream.
  const std::size_t zeroFrom = offsetof(ControlMessage, payload) + sizeof(Row);
  if (!obtained) {
    send(reply, zeroFrom);
    return;
  }
  // Send results are not looked at: a client gone in the middle makes the rest fail harmlessly.
  for (std::size_t i = 0; i < count; ++i) {
    fill(i, row);
    row.state = 1;
    send(reply, zeroFrom);
  }
  row.state = 2;
  row.total = count > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(count);
  send(reply, zeroFrom);
}

// The connections stream: the connections with connection status 1, then the memberships with
// group status 1 (connection status 2 when the connections were obtained, else 0), then the end
// record with both statuses and total = connections + memberships.
void streamConnections(ControlMessage& reply, bool connectionsObtained,
                       const std::vector<ConnectionRecord>& connections, bool groupsObtained,
                       const std::vector<MulticastGroupRecord>& groups, const ControlSender& send);

// ---- The handlers: each asks its monitor (created on first use) and sends the whole stream.
void listProcesses(ControlMessage& reply, const ControlSender& send);
void listUsers(ControlMessage& reply, const ControlSender& send, bool all);
void listGroups(ControlMessage& reply, const ControlSender& send, bool all);
void listCrontabs(ControlMessage& reply, const ControlSender& send);
void listAnacronJobs(ControlMessage& reply, const ControlSender& send);
void listKernelModules(ControlMessage& reply, const ControlSender& send);
void listConnections(ControlMessage& reply, const ControlSender& send);
void listListeningPorts(ControlMessage& reply, const ControlSender& send);
void listAutoruns(ControlMessage& reply, const ControlSender& send);
void listServices(ControlMessage& reply, const ControlSender& send);
void listPackages(ControlMessage& reply, const ControlSender& send);

// Serves a listing request (types 18 to 38); false for any other type.
bool serveListingRequest(const ControlMessage& request, ControlMessage& reply, const ControlSender& send);
