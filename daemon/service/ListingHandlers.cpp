/*
 * Answers the listing requests of the control channel. serveListingRequest picks a handler by
 * request type; the handler asks a monitor for a vector of records, and a fill function turns each
 * record into a fixed-layout row in the reply's payload, which goes out through the sender under
 * the request's type plus one. The plain listings share streamList, while connections and
 * multicast groups travel as two lists in one stream with a status for each. One reply message is
 * reused for a whole connections stream, so the fill functions clear what an earlier row left
 * before they write.
 */
#include "service/ListingHandlers.h"

#include "foundation/Log.h"
#include "monitors/AutorunMonitor.h"
#include "monitors/ConnectionMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/KernelModulesMonitor.h"
#include "monitors/ProcessRecord.h"
#include "monitors/ProcessesMonitor.h"
#include "monitors/ServicesMonitor.h"
#include "monitors/SocketTables.h"
#include "monitors/UserAndGroupMonitor.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

namespace {

// The field is zeroed and gets at most its width of the text, as the fixed layout has it: a
// text of the whole width carries no terminator, and the client reads it bounded.
template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Clamps instead of wrapping: a size of 3000000000 is reported as 2147483647, where a bare cast
// would give a negative count.
std::int32_t countOf(std::size_t size) {
  return size > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(size);
}

// The first 256 names in the order given; the count beside them is the true one.
template <typename Names, std::size_t N>
std::int32_t copyNames(char (&fields)[kListMaxNames][N], const Names& names) {
  // Slots past the last name are not touched here, so the caller must have cleared the row first.
  std::size_t i = 0;
  for (const std::string& name : names) {
    if (i == kListMaxNames) break;
    copyText(fields[i++], name);
  }
  // The count can exceed the filled slots: 300 names fill 256 slots and return 300. A reader has
  // to stop at the slot count as well as at this number.
  return countOf(names.size());
}

// The address text of one socket end into a 46-byte field: dotted quad for IPv4, inet_ntop's
// form for IPv6. On failure the line names which end, and the field carries no meaning.
void copyAddress(char (&field)[46], const std::uint8_t* address, std::int32_t family, const char* failureLine) {
  // The failure line is the printf format itself, so it must be a fixed text with exactly one %s,
  // which takes the timestamp.
  std::memset(field, 0, sizeof field);
  // Any family other than 4 is read as IPv6, so the pointer must then lead to 16 readable bytes;
  // for family 4 the first 4 bytes are used.
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, address, field, sizeof field) == nullptr)
    std::fprintf(stderr, failureLine, logTimestamp());
}

// Connection rows and listening socket rows are separate types that share these field names, hence
// the template. It sets just these five fields and relies on the caller having cleared the rest of
// the row. The uid comes from the socket's record and not from the owning process, so the two are
// passed separately.
template <typename Row>
void fillOwner(const ProcessRecord& owner, std::int32_t uid, std::uint64_t inode, const std::string& interfaceName,
               const std::string& userName, Row& row) {
  row.pid = owner.pid;
  row.uid = uid;
  row.inode = inode;
  copyText(row.interface, interfaceName);
  copyText(row.userName, userName);
}

// Adapts a vector and a fill function to streamListing, which asks for rows by index. The member
// pointer chooses the payload row that is written, and its type must match the row type the fill
// function takes. The lambda borrows the list and the fill function by reference, so both are
// valid just for the length of this call.
template <typename Row, typename Record, typename Fill>
void streamList(ControlMessage& reply, std::uint8_t replyType, Row ControlMessage::Payload::*member, bool obtained,
                const std::vector<Record>& list, Fill fill, const ControlSender& send) {
  streamListing<Row>(
      reply, replyType, member, obtained, list.size(), [&](std::size_t i, Row& row) { fill(list[i], row); }, send);
}

}  // namespace

std::string socketProtocolText(std::int32_t protocol, std::int32_t family) {
  // The protocol number is the index here, so the order of the names is tied to the numbering of
  // the socket constants.
  static const char* const kNames[] = {"tcp", "udp", "raw"};
  // A number outside the table gives an empty text rather than a read past its end. Inside it,
  // protocol 0 with family 4 gives "tcp" and protocol 1 with family 6 gives "udp6".
  if (protocol < 0 || protocol > 2) return {};
  std::string text = kNames[protocol];
  if (family != 4) text += '6';
  return text;
}

void fillProcessRow(const ProcessRecord& record, ProcessRow& row) {
  // Clears the padding between the fields too, which the assignments below would leave as it was.
  std::memset(&row, 0, sizeof row);
  row.pid = record.pid;
  row.ppid = record.ppid;
  copyText(row.userName, record.userName);
  copyText(row.commandLine, record.commandLine);
  copyText(row.workingDirectory, record.cwd);
  copyText(row.executablePath, record.exePath);
}

void fillUserRow(const UserRecord& record, UserRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.name, record.name);
  // Ids above INT32_MAX come out negative, 4294967294 as -2 for example; converting the field back
  // to an unsigned 32-bit value restores the id.
  row.uid = static_cast<std::int32_t>(record.uid);
  row.gid = static_cast<std::int32_t>(record.gid);
  copyText(row.fullName, record.gecos);
  copyText(row.homeDirectory, record.homeDirectory);
  copyText(row.shell, record.shell);
}

void fillGroupRow(const GroupRecord& record, GroupRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.name, record.name);
  row.gid = static_cast<std::int32_t>(record.gid);
  // This is the full membership, even when the row has room for only part of the names.
  row.memberCount = copyNames(row.members, record.members);
}

void fillCrontabRow(const CronjobMonitor::CrontabJob& job, CrontabRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.userName, job.user);
  row.minute = job.minute;
  row.hour = job.hour;
  row.dayOfMonth = job.dayOfMonth;
  row.month = job.month;
  row.dayOfWeek = job.dayOfWeek;
  copyText(row.command, job.command);
}

void fillAnacronRow(const CronjobMonitor::AnacronJob& job, AnacronRow& row) {
  std::memset(&row, 0, sizeof row);
  row.periodDays = job.period;
  row.delayMinutes = job.delay;
  copyText(row.jobIdentifier, job.identifier);
  copyText(row.command, job.command);
}

void fillKernelModuleRow(const KernelModuleRecord& record, KernelModuleRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.name, record.name);
  row.size = static_cast<std::int32_t>(record.size);
  row.referenceCount = record.useCount;
  // This counts the names in the record's user list, while referenceCount is taken from the
  // record's own counter; the two come from different fields and need not agree.
  row.usedByCount = copyNames(row.usedBy, record.users);
  copyText(row.stateText, record.state);
  row.loadAddress = record.address;
}

void fillConnectionRow(const ConnectionRecord& record, ConnectionRow& row) {
  std::memset(&row, 0, sizeof row);
  // The family decides which half of the address record is read, and both ends must use the same
  // choice.
  const bool ipv4 = record.family == 4;
  copyAddress(row.sourceAddress, ipv4 ? record.addresses.ipv4.local.data() : record.addresses.ipv6.local.data(),
              record.family, "%s | ERROR | Error converting source IPv6 address to string\n");
  copyAddress(row.destinationAddress, ipv4 ? record.addresses.ipv4.remote.data() : record.addresses.ipv6.remote.data(),
              record.family, "%s | ERROR | Error converting destination IPv6 address to string\n");
  row.sourcePort = record.localPort;
  row.destinationPort = record.remotePort;
  // The TCP state names serve UDP and raw sockets as well, since listConnections asks for all
  // three protocols and puts them through this one function.
  copyText(row.stateText, tcpStateName(record.state));
  fillOwner(record.owner, record.uid, record.inode, record.interfaceName, record.userName, row);
  copyText(row.protocol, socketProtocolText(record.protocol, record.family));
}

void fillListeningSocketRow(const ListeningSocketRecord& record, ListeningSocketRow& row) {
  std::memset(&row, 0, sizeof row);
  // The bare address is built in a separate buffer because snprintf must not read from the field
  // it writes. The size is taken from the row's field so that it matches the 46 bytes copyAddress
  // insists on.
  char address[sizeof row.address] = {};
  copyAddress(address, record.localAddress.data(), record.family,
              "%s | ERROR | Error converting source IPv6 address to string\n");
  // A 39-character IPv6 address and a port still fit the 46 bytes; snprintf cuts the rest, which
  // is all a longer text needs.
  if (std::snprintf(row.address, sizeof row.address, "%s : %d", address, record.localPort) < 0) row.address[0] = '\0';
  row.port = record.localPort;
  copyText(row.stateText, tcpStateName(record.state));
  fillOwner(record.owner, record.uid, record.inode, record.interfaceName, record.userName, row);
  copyText(row.protocol, socketProtocolText(record.protocol, record.family));
}

void fillMulticastGroupRow(const MulticastGroupRecord& record, ConnectionsReply& reply) {
  // Clears only what lies before connectionState. That wipes the connection row whose bytes the
  // group row shares, yet keeps the connection status that streamConnections has already set and
  // that must go out with each group. This is why the function takes the whole reply and not just
  // the row.
  std::memset(&reply, 0, offsetof(ConnectionsReply, connectionState));
  MulticastGroupRow& row = reply.group;
  if (record.family == 4) {
    inet_ntop(AF_INET, record.groupAddress.data(), row.groupAddress, sizeof row.groupAddress);
  } else if (inet_ntop(AF_INET6, record.groupAddress.data(), row.groupAddress, sizeof row.groupAddress) == nullptr) {
    std::puts("Error converting multicast IPv6 address to string");
  }
  copyText(row.protocol, std::string(record.family == 4 ? "igmp" : "igmp6"));
  row.users = record.users;
  copyText(row.interface, record.interfaceName);
}

void fillAutorunRow(const AutorunEntry& entry, AutorunRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.command, entry.commandLine);
  copyText(row.description, entry.description);
  copyText(row.filePath, entry.filePath);
  // The details are free-form JSON. Without an object holding a string under "rule", the field
  // stays zeroed.
  if (entry.details.is_object()) {
    const auto rule = entry.details.find("rule");
    // The type test has to come before get_ref, which throws when the stored value is not a
    // string.
    if (rule != entry.details.end() && rule->is_string()) copyText(row.rule, rule->get_ref<const std::string&>());
  }
}

void fillServiceRow(const ServiceRecord& record, ServiceRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.fileName, record.path);
  copyText(row.description, record.description);
  copyText(row.executionStart, record.execStart);
}

void fillPackageRow(const PackageRecord& record, PackageRow& row) {
  std::memset(&row, 0, sizeof row);
  copyText(row.name, record.name);
  copyText(row.version, record.version);
  copyText(row.description, record.description);
  copyText(row.architecture, record.architecture);
  row.dependencyCount = copyNames(row.dependencies, record.dependencies);
  row.configFileCount = copyNames(row.configFiles, record.configFiles);
  copyText(row.maintainer, record.maintainer);
}

// Sends one message per row and then one end record. With two connections and one group, both
// obtained, four messages go out: two with connectionState 1, one with connectionState 2 and
// groupState 1, and a last one with both at 2 and a total of 3. While connectionState is 1, the
// bytes of groupState belong to the connection's address and say nothing about the groups.
void streamConnections(ControlMessage& reply, bool connectionsObtained,
                       const std::vector<ConnectionRecord>& connections, bool groupsObtained,
                       const std::vector<MulticastGroupRecord>& groups, const ControlSender& send) {
  std::memset(&reply, 0, sizeof reply);
  reply.type = kListConnectionsRequest + 1;
  ConnectionsReply& out = reply.payload.connections;
  // Offset of the first byte behind the connections reply. Nothing below writes past it, so from
  // there on the message stays zero from the memset above for each send.
  const std::size_t zeroFrom = offsetof(ControlMessage, payload) + sizeof(ConnectionsReply);
  std::size_t total = 0;
  // A list not obtained keeps its status 0, and the other is still sent.
  if (connectionsObtained) {
    for (const ConnectionRecord& record : connections) {
      fillConnectionRow(record, out.connection);
      out.connectionState = 1;
      send(reply, zeroFrom);
    }
    // Not sent on its own: the first group row carries it, or the end record when there is none. A
    // list obtained but empty goes straight to 2, which tells it apart from one not obtained.
    out.connectionState = 2;
    total += connections.size();
  }
  if (groupsObtained) {
    for (const MulticastGroupRecord& record : groups) {
      fillMulticastGroupRow(record, out);
      out.group.groupState = 1;
      send(reply, zeroFrom);
    }
    total += groups.size();
  }
  // The group status shares its bytes with a connection row's destination address, so it is
  // written in the end record whatever row came last.
  out.group.groupState = groupsObtained ? 2 : 0;
  // The total covers only the lists that were obtained, and the end record goes out even when
  // neither was, with both statuses 0.
  out.total = countOf(total);
  send(reply, zeroFrom);
}

void listProcesses(ControlMessage& reply, const ControlSender& send) {
  // The handler owns the records; they must stay alive until streamList returns, as the rows are
  // filled from them one at a time during sending.
  std::vector<ProcessRecord> list;
  const bool obtained = ProcessesMonitor::instance().getProcessList(&list, false);
  streamList(reply, kListProcessesRequest + 1, &ControlMessage::Payload::process, obtained, list, fillProcessRow, send);
}

void listUsers(ControlMessage& reply, const ControlSender& send, bool all) {
  std::vector<UserRecord> list;
  const bool obtained = UserAndGroupMonitor::instance().getUsers(&list, all, true);
  streamList(reply, kListUsersRequest + 1, &ControlMessage::Payload::user, obtained, list, fillUserRow, send);
}

void listGroups(ControlMessage& reply, const ControlSender& send, bool all) {
  std::vector<GroupRecord> list;
  const bool obtained = UserAndGroupMonitor::instance().getGroups(&list, all, true);
  streamList(reply, kListGroupsRequest + 1, &ControlMessage::Payload::group, obtained, list, fillGroupRow, send);
}

void listCrontabs(ControlMessage& reply, const ControlSender& send) {
  std::vector<CronjobMonitor::CrontabJob> list;
  const bool obtained = CronjobMonitor::instance().getCrontabJobs(&list, true);
  streamList(reply, kListCrontabsRequest + 1, &ControlMessage::Payload::crontab, obtained, list, fillCrontabRow, send);
}

void listAnacronJobs(ControlMessage& reply, const ControlSender& send) {
  std::vector<CronjobMonitor::AnacronJob> list;
  const bool obtained = CronjobMonitor::instance().getAnacronJobs(&list, true);
  streamList(reply, kListAnacronJobsRequest + 1, &ControlMessage::Payload::anacron, obtained, list, fillAnacronRow,
             send);
}

void listKernelModules(ControlMessage& reply, const ControlSender& send) {
  std::vector<KernelModuleRecord> list;
  const bool obtained = KernelModulesMonitor::instance().getModules(&list, true);
  streamList(reply, kListKernelModulesRequest + 1, &ControlMessage::Payload::kernelModule, obtained, list,
             fillKernelModuleRow, send);
}

void listConnections(ControlMessage& reply, const ControlSender& send) {
  // Both lists are fetched before the first row is sent, and each keeps its own outcome, so a
  // failure of one does not hide the other.
  ConnectionMonitor& monitor = ConnectionMonitor::instance();
  std::vector<ConnectionRecord> connections;
  const bool connectionsObtained =
      monitor.getConnections(&connections, {kSocketTcp, kSocketUdp, kSocketRaw}, {4, 6}, false);
  std::vector<MulticastGroupRecord> groups;
  const bool groupsObtained = monitor.getMulticastGroups(&groups, false);
  streamConnections(reply, connectionsObtained, connections, groupsObtained, groups, send);
}

void listListeningPorts(ControlMessage& reply, const ControlSender& send) {
  std::vector<ListeningSocketRecord> list;
  const bool obtained = ConnectionMonitor::instance().getListeningSockets(&list, false);
  streamList(reply, kListListeningPortsRequest + 1, &ControlMessage::Payload::listeningSocket, obtained, list,
             fillListeningSocketRow, send);
}

void listAutoruns(ControlMessage& reply, const ControlSender& send) {
  std::vector<AutorunEntry> list;
  const bool obtained = AutorunMonitor::instance().getAutoruns(&list, true);
  streamList(reply, kListAutorunsRequest + 1, &ControlMessage::Payload::autorun, obtained, list, fillAutorunRow, send);
}

void listServices(ControlMessage& reply, const ControlSender& send) {
  std::vector<ServiceRecord> list;
  const bool obtained = ServicesMonitor::instance().getServices(&list, true);
  streamList(reply, kListServicesRequest + 1, &ControlMessage::Payload::service, obtained, list, fillServiceRow, send);
}

void listPackages(ControlMessage& reply, const ControlSender& send) {
  std::vector<PackageRecord> list;
  const bool obtained = InstalledPackagesMonitor::instance().getPackages(&list, true);
  streamList(reply, kListPackagesRequest + 1, &ControlMessage::Payload::package, obtained, list, fillPackageRow, send);
}

bool serveListingRequest(const ControlMessage& request, ControlMessage& reply, const ControlSender& send) {
  // Only the user and group listings use this flag; the other handlers are not given it.
  const bool all = request.payload.list.all != 0;
  switch (request.type) {
    case kListProcessesRequest:
      listProcesses(reply, send);
      return true;
    case kListUsersRequest:
      listUsers(reply, send, all);
      return true;
    case kListGroupsRequest:
      listGroups(reply, send, all);
      return true;
    case kListCrontabsRequest:
      listCrontabs(reply, send);
      return true;
    case kListAnacronJobsRequest:
      listAnacronJobs(reply, send);
      return true;
    case kListKernelModulesRequest:
      listKernelModules(reply, send);
      return true;
    case kListConnectionsRequest:
      listConnections(reply, send);
      return true;
    case kListListeningPortsRequest:
      listListeningPorts(reply, send);
      return true;
    case kListAutorunsRequest:
      listAutoruns(reply, send);
      return true;
    case kListServicesRequest:
      listServices(reply, send);
      return true;
    case kListPackagesRequest:
      listPackages(reply, send);
      return true;
    default:
      // False means the type is not a listing: nothing was sent and the reply is untouched, so the
      // caller can try the request elsewhere. True says only that a handler ran; a list that could
      // not be obtained is reported to the client in the stream, not here.
      return false;
  }
}
