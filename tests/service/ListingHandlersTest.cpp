// Filling the listing rows and the shape of their streams, over lists made here (the handlers'
// monitors are reached end to end in tests/e2e/ListingTest.cpp).
#include "service/ListingHandlers.h"

#include "monitors/AutorunMonitor.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/KernelModulesMonitor.h"
#include "monitors/ProcessRecord.h"
#include "monitors/ServicesMonitor.h"
#include "monitors/SocketTables.h"
#include "monitors/UserAndGroupMonitor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The field as sent: its bytes up to the first NUL, or all of them when it has none.
template <std::size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

template <typename Row>
std::unique_ptr<Row> garbageRow() {
  auto row = std::make_unique<Row>();
  std::memset(row.get(), 0xAA, sizeof(Row));
  return row;
}

template <std::size_t N>
bool zeroAfter(const char (&field)[N], std::size_t from) {
  for (std::size_t i = from; i < N; ++i)
    if (field[i] != 0) return false;
  return true;
}

std::string name(int i) { return "name" + std::to_string(1000 + i); }

TEST(ListingRowsTest, TextFieldsAreZeroedAndCutToTheirWidth) {
  ProcessRecord process;
  process.pid = 42;
  process.ppid = 1;
  process.userName = "root";
  process.commandLine = std::string(3000, 'c') + "TAIL";
  process.cwd = "/";
  process.exePath = std::string(kListTextSize, 'e');
  auto row = garbageRow<ProcessRow>();
  fillProcessRow(process, *row);
  EXPECT_EQ(row->pid, 42);
  EXPECT_EQ(row->ppid, 1);
  EXPECT_EQ(text(row->userName), "root");
  EXPECT_TRUE(zeroAfter(row->userName, 4));
  EXPECT_TRUE(zeroAfter(row->workingDirectory, 1));
  // A text of the whole width or more fills the field, without a terminator.
  EXPECT_EQ(text(row->commandLine), std::string(kListTextSize, 'c'));
  EXPECT_EQ(text(row->executablePath), process.exePath);
  EXPECT_EQ(row->total, 0);
  EXPECT_EQ(row->state, 0);

  UserRecord user;
  user.name = "someone";
  user.uid = 4294967294u;  // beyond int32: sent as its bits
  user.gid = 100;
  user.gecos = "";
  user.homeDirectory = "/home/someone";
  user.shell = "/bin/sh";
  auto userRow = garbageRow<UserRow>();
  fillUserRow(user, *userRow);
  EXPECT_EQ(userRow->uid, -2);
  EXPECT_TRUE(zeroAfter(userRow->fullName, 0));
  EXPECT_EQ(text(userRow->shell), "/bin/sh");

  ServiceRecord service;
  service.path = "/lib/systemd/system/x.service";
  service.description = "X";
  service.execStart = "/usr/bin/x --flag";
  service.execStop = "/bin/kill";
  auto serviceRow = garbageRow<ServiceRow>();
  fillServiceRow(service, *serviceRow);
  EXPECT_EQ(text(serviceRow->fileName), service.path);
  EXPECT_EQ(text(serviceRow->executionStart), service.execStart);

  AutorunEntry autorun;
  autorun.commandLine = "run";
  autorun.details = {{"rule", "Exec"}, {"other", 1}};
  auto autorunRow = garbageRow<AutorunRow>();
  fillAutorunRow(autorun, *autorunRow);
  EXPECT_EQ(text(autorunRow->rule), "Exec");
  autorun.details = {{"rule", 7}};  // not a text: no rule
  fillAutorunRow(autorun, *autorunRow);
  EXPECT_TRUE(zeroAfter(autorunRow->rule, 0));

  CronjobMonitor::CrontabJob job;
  job.user = "root";
  job.minute = -1;
  job.month = 14;
  job.command = "echo one\ntwo";
  auto cronRow = garbageRow<CrontabRow>();
  fillCrontabRow(job, *cronRow);
  EXPECT_EQ(cronRow->minute, -1);
  EXPECT_EQ(cronRow->month, 14);
  EXPECT_EQ(text(cronRow->command), job.command);
}

// Multi-valued fields: the first 256 values in the record's order, beside the true count.
TEST(ListingRowsTest, NameListsCarryTheFirst256AndTheTrueCount) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(name(i));

  GroupRecord group;
  group.name = "big";
  group.members.insert(names.begin(), names.end());
  auto groupRow = garbageRow<GroupRow>();
  fillGroupRow(group, *groupRow);
  EXPECT_EQ(groupRow->memberCount, 300);
  EXPECT_EQ(text(groupRow->members[0]), name(0));
  EXPECT_EQ(text(groupRow->members[255]), name(255));

  KernelModuleRecord module;
  module.name = "mod";
  module.users.insert(names.begin(), names.end());
  module.address = 0xffffffff81000000ull;
  module.state = "Live";
  auto moduleRow = garbageRow<KernelModuleRow>();
  fillKernelModuleRow(module, *moduleRow);
  EXPECT_EQ(moduleRow->usedByCount, 300);
  EXPECT_EQ(text(moduleRow->usedBy[255]), name(255));
  EXPECT_EQ(moduleRow->loadAddress, 0xffffffff81000000ull);
  EXPECT_EQ(text(moduleRow->stateText), "Live");

  PackageRecord package;
  package.name = "pkg";
  package.dependencies = names;
  package.configFiles = {"/etc/one", "/etc/two"};
  package.maintainer = "Someone <s@example.org>";
  auto packageRow = garbageRow<PackageRow>();
  fillPackageRow(package, *packageRow);
  EXPECT_EQ(packageRow->dependencyCount, 300);
  EXPECT_EQ(text(packageRow->dependencies[255]), name(255));
  EXPECT_EQ(packageRow->configFileCount, 2);
  EXPECT_EQ(text(packageRow->configFiles[1]), "/etc/two");
  EXPECT_TRUE(zeroAfter(packageRow->configFiles[2], 0));
  EXPECT_EQ(text(packageRow->maintainer), package.maintainer);

  // Fewer than 256, and none.
  group.members = {"b", "a"};
  fillGroupRow(group, *groupRow);
  EXPECT_EQ(groupRow->memberCount, 2);
  EXPECT_EQ(text(groupRow->members[0]), "a");
  EXPECT_TRUE(zeroAfter(groupRow->members[2], 0));
  group.members.clear();
  fillGroupRow(group, *groupRow);
  EXPECT_EQ(groupRow->memberCount, 0);
  EXPECT_TRUE(zeroAfter(groupRow->members[0], 0));
}

TEST(ListingRowsTest, SocketRowsCarryTheirTextsAndOwner) {
  ConnectionRecord v4;
  v4.addresses.ipv4.local = {127, 0, 0, 1};
  v4.addresses.ipv4.remote = {10, 1, 2, 3};
  v4.localPort = 5000;
  v4.remotePort = 443;
  v4.state = 1;
  v4.owner.pid = 77;
  v4.uid = 1000;
  v4.inode = 1ull << 40;
  v4.interfaceName = "lo";
  v4.userName = std::string(30, 'u');
  v4.protocol = kSocketTcp;
  v4.family = 4;
  ConnectionsReply reply{};
  fillConnectionRow(v4, reply.connection);
  const ConnectionRow& row = reply.connection;
  EXPECT_EQ(text(row.sourceAddress), "127.0.0.1");
  EXPECT_EQ(text(row.destinationAddress), "10.1.2.3");
  EXPECT_EQ(row.sourcePort, 5000);
  EXPECT_EQ(row.destinationPort, 443);
  EXPECT_EQ(text(row.stateText), "ESTABLISHED");
  EXPECT_EQ(row.pid, 77);
  EXPECT_EQ(row.uid, 1000);
  EXPECT_EQ(row.inode, 1ull << 40);
  EXPECT_EQ(text(row.protocol), "tcp");
  EXPECT_EQ(text(row.interface), "lo");
  EXPECT_EQ(text(row.userName), std::string(25, 'u'));

  ConnectionRecord v6 = v4;
  inet_pton(AF_INET6, "fe80::1", v6.addresses.ipv6.local.data());
  inet_pton(AF_INET6, "2001:db8::2", v6.addresses.ipv6.remote.data());
  v6.family = 6;
  v6.protocol = kSocketUdp;
  v6.state = 99;
  fillConnectionRow(v6, reply.connection);
  EXPECT_EQ(text(row.sourceAddress), "fe80::1");
  EXPECT_EQ(text(row.destinationAddress), "2001:db8::2");
  EXPECT_EQ(text(row.protocol), "udp6");
  EXPECT_EQ(text(row.stateText), "INVALID STATE");

  struct {
    std::int32_t protocol, family;
    const char* expected;
  } protocols[] = {{0, 4, "tcp"}, {0, 6, "tcp6"}, {1, 4, "udp"}, {2, 4, "raw"}, {2, 6, "raw6"}, {3, 4, ""}};
  for (const auto& c : protocols)
    EXPECT_EQ(socketProtocolText(c.protocol, c.family), c.expected) << c.protocol << "/" << c.family;

  // Listening: "address : port" within 46 bytes, cut by the field when it does not fit.
  ListeningSocketRecord listening;
  listening.localAddress = {0, 0, 0, 0};
  listening.localPort = 22;
  listening.family = 4;
  listening.inode = 12345;
  auto listeningRow = garbageRow<ListeningSocketRow>();
  fillListeningSocketRow(listening, *listeningRow);
  EXPECT_EQ(text(listeningRow->address), "0.0.0.0 : 22");
  EXPECT_EQ(listeningRow->port, 22);
  EXPECT_EQ(text(listeningRow->stateText), "LISTEN");
  EXPECT_EQ(text(listeningRow->protocol), "tcp");
  EXPECT_EQ(listeningRow->inode, 12345u);
  inet_pton(AF_INET6, "1234:5678:9abc:def0:1234:5678:9abc:def0", listening.localAddress.data());
  listening.family = 6;
  listening.localPort = 65535;
  fillListeningSocketRow(listening, *listeningRow);
  EXPECT_EQ(text(listeningRow->address), std::string("1234:5678:9abc:def0:1234:5678:9abc:def0 : 65535").substr(0, 45));
  EXPECT_EQ(text(listeningRow->protocol), "tcp6");
}

// Records as a client would see them.
struct Capture {
  std::vector<std::unique_ptr<ControlMessage>> sent;
  ControlSender sender() {
    return ControlSender([this](const ControlMessage& r) {
      sent.push_back(std::make_unique<ControlMessage>(r));
      return true;
    });
  }
};

TEST(ListingStreamTest, OneRecordPerEntryThenTheEndWithTheTotal) {
  std::vector<ServiceRecord> services(3);
  for (int i = 0; i < 3; ++i) services[i].path = "/s" + std::to_string(i);
  auto reply = std::make_unique<ControlMessage>();
  Capture capture;
  streamListing<ServiceRow>(
      *reply, kListServicesRequest + 1, &ControlMessage::Payload::service, true, services.size(),
      [&](std::size_t i, ServiceRow& row) { fillServiceRow(services[i], row); }, capture.sender());
  ASSERT_EQ(capture.sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture.sent[i]->type, kListServicesRequest + 1);
    EXPECT_EQ(capture.sent[i]->payload.service.state, 1);
    EXPECT_EQ(text(capture.sent[i]->payload.service.fileName), services[i].path);
  }
  EXPECT_EQ(capture.sent[3]->payload.service.state, 2);
  EXPECT_EQ(capture.sent[3]->payload.service.total, 3);
  // The last entry's fields stay in the end record.
  EXPECT_EQ(text(capture.sent[3]->payload.service.fileName), "/s2");

  struct {
    bool obtained;
    std::int32_t state;
  } single[] = {{true, 2}, {false, 0}};  // an empty list; a list not obtained
  for (const auto& c : single) {
    Capture one;
    std::memset(reply.get(), 0xAA, sizeof *reply);
    streamListing<ServiceRow>(
        *reply, kListServicesRequest + 1, &ControlMessage::Payload::service, c.obtained, 0,
        [](std::size_t, ServiceRow&) {}, one.sender());
    ASSERT_EQ(one.sent.size(), 1u);
    EXPECT_EQ(one.sent[0]->payload.service.state, c.state);
    EXPECT_EQ(one.sent[0]->payload.service.total, 0);
    // Nothing of an earlier answer in the buffer travels along.
    auto expected = std::make_unique<ControlMessage>();
    std::memset(expected.get(), 0, sizeof *expected);
    expected->type = kListServicesRequest + 1;
    expected->payload.service.state = c.state;
    EXPECT_EQ(std::memcmp(one.sent[0].get(), expected.get(), sizeof *expected), 0);
  }
}

TEST(ListingStreamTest, ConnectionsThenMembershipsWithBothStatuses) {
  ConnectionRecord connection;
  // A long destination text reaches over the group's fields, its status among them.
  inet_pton(AF_INET6, "::1", connection.addresses.ipv6.local.data());
  inet_pton(AF_INET6, "1234:5678:9abc:def0:1234:5678:9abc:def0", connection.addresses.ipv6.remote.data());
  connection.inode = 99;
  connection.family = 6;
  MulticastGroupRecord v4;
  v4.groupAddress = {224, 0, 0, 1};
  v4.interfaceName = "lo";
  v4.users = 1;
  v4.family = 4;
  MulticastGroupRecord v6;
  inet_pton(AF_INET6, "ff02::1", v6.groupAddress.data());
  v6.interfaceName = "eth0";
  v6.users = 3;
  v6.family = 6;

  auto reply = std::make_unique<ControlMessage>();
  Capture capture;
  streamConnections(*reply, true, {connection, connection}, true, {v4, v6}, capture.sender());
  ASSERT_EQ(capture.sent.size(), 5u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(capture.sent[i]->type, kListConnectionsRequest + 1);
    EXPECT_EQ(capture.sent[i]->payload.connections.connectionState, 1);
  }
  for (int i = 2; i < 4; ++i) {
    const ConnectionsReply& record = capture.sent[i]->payload.connections;
    EXPECT_EQ(record.connectionState, 2);
    EXPECT_EQ(record.group.groupState, 1);
    // Nothing of the connection sent before: its inode is gone with the rest of its row.
    EXPECT_EQ(record.connection.inode, 0u);
  }
  EXPECT_EQ(text(capture.sent[2]->payload.connections.group.groupAddress), "224.0.0.1");
  EXPECT_EQ(text(capture.sent[2]->payload.connections.group.protocol), "igmp");
  EXPECT_EQ(text(capture.sent[3]->payload.connections.group.groupAddress), "ff02::1");
  EXPECT_EQ(text(capture.sent[3]->payload.connections.group.protocol), "igmp6");
  EXPECT_EQ(text(capture.sent[3]->payload.connections.group.interface), "eth0");
  EXPECT_EQ(capture.sent[3]->payload.connections.group.users, 3);
  const ConnectionsReply& end = capture.sent[4]->payload.connections;
  EXPECT_EQ(end.connectionState, 2);
  EXPECT_EQ(end.group.groupState, 2);
  EXPECT_EQ(end.total, 4);

  struct {
    bool connectionsObtained, groupsObtained;
    std::vector<ConnectionRecord> connections;
    std::size_t records;
    std::int32_t connectionState, groupState, total;
  } cases[] = {
      // Nothing at all (no IPv6 sockets either): one record, both statuses 2.
      {true, true, {}, 1, 2, 2, 0},
      // A connection last, no group: the end record's group status is still 2, although it
      // shares its bytes with the connection's destination address.
      {true, true, {connection}, 2, 2, 2, 1},
      // A list not obtained keeps its status 0; the other is still sent.
      {false, true, {connection}, 1, 0, 2, 0},
      {true, false, {connection}, 2, 2, 0, 1},
  };
  for (const auto& c : cases) {
    Capture one;
    streamConnections(*reply, c.connectionsObtained, c.connections, c.groupsObtained, {}, one.sender());
    ASSERT_EQ(one.sent.size(), c.records);
    const ConnectionsReply& last = one.sent.back()->payload.connections;
    EXPECT_EQ(last.connectionState, c.connectionState);
    EXPECT_EQ(last.group.groupState, c.groupState);
    EXPECT_EQ(last.total, c.total);
  }
}

}  // namespace
