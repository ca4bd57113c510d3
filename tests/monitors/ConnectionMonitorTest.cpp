/*
 * Drives the connection monitor over hand-written /proc/net tables and descriptor links in a
 * temporary directory, so that each socket, owner and event is known in advance. The fixture
 * writes the files first. A test then builds a monitor, whose construction already scans once,
 * rewrites the tables and calls scan(). What follows is read from two places: the queued network
 * events, which pile up over a test, and the record lists the monitor hands out. The stored
 * "started" setting decides whether the first scan announces sockets or only records them, so
 * tests set it before building a monitor.
 */
#include "monitors/ConnectionMonitor.h"

#include "cloud/EventPublisher.h"
#include "common/UserLineInterval.h"
#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The column heading that opens a socket table. A table holding this line alone is readable and
// empty, so its sockets count as gone, whereas a missing file leaves the stored sockets in place.
const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line of a family-4 socket table.
std::string line4(int slot, const char* local, const char* remote, const char* state, int uid, uint64_t inode) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %llu 1 0000000000000000\n", slot,
                local, remote, state, uid, static_cast<unsigned long long>(inode));
  return text;
}

// The family-6 counterpart, with the uid fixed at 0. An address is four 32-bit words of eight
// digits, each little-endian, so ::1 ends in "01000000" and not in "00000001".
std::string line6(int slot, const char* local, const char* remote, const char* state, uint64_t inode) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %llu 1 0000000000000000\n", slot,
                local, remote, state, static_cast<unsigned long long>(inode));
  return text;
}

// The events of the network kind, in queue order.
std::vector<json> networkEvents(MonitorWorld& world) {
  std::vector<json> out;
  // The event is const, and the const operator[] of nlohmann::json needs the key to exist, so this
  // relies on every queued event having a "Type".
  for (const json& event : world.events())
    if (event["Type"] == "Network") out.push_back(event);
  return out;
}

// The connection object of an event, wherever its direction put it.
json connectionOf(const json& event) {
  // An incoming event has its connection under "From" and the process under "To"; an outgoing one
  // is the other way round. A side with nothing to tell is an empty object, which is why
  // contains() can be asked of it.
  return event["From"].contains("Connection") ? event["From"]["Connection"] : event["To"]["Connection"];
}

// A captured machine: /proc/net tables and two processes whose descriptors hold the sockets.
class ConnectionMonitorTest : public ::testing::Test {
 protected:
  // This body runs after all members are built, while `processes` is still null. No monitor exists
  // yet, so the files are complete before the first scan reads them.
  ConnectionMonitorTest() : scope(root.path()) {
    root.write("proc/1/status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
    root.write("proc/40/status", "Name:\tserver\nPPid:\t1\nUid:\t0\t0\t0\t0\n");
    // The length is given because the text holds NUL bytes, at which a plain C string would end: 6
    // + 1 + 6 + 1 + 2 characters and the closing NUL make 17. "22" is a literal of its own since
    // "\022" would be read as one octal escape.
    root.write("proc/40/cmdline", std::string("server\0--port\0"
                                              "22",
                                              17));
    root.write("proc/uptime", "100.5 10.0\n");
    // Process 40 holds these four. Inodes 105 and 201 in the tables below get no descriptor link,
    // which makes them the sockets without a holder.
    for (uint64_t inode : {101, 102, 103, 601}) socketOf(40, inode);
    // State 0A is listening, 01 established, 06 TIME_WAIT and 07 unconnected. Rows 1 and 2 are the
    // two ends of one connection, ports 22 and 0xD000 = 53248. The TIME_WAIT row has inode 0 and
    // must never show up in a list or an event.
    writeTables(kHeader + line4(0, "00000000:0016", "00000000:0000", "0A", 0, 101) +
                    line4(1, "0100007F:0016", "0100007F:D000", "01", 0, 102) +
                    line4(2, "0100007F:D000", "0100007F:0016", "01", 4242, 103) +
                    line4(3, "0100007F:0017", "0100007F:0018", "06", 0, 0) +
                    line4(4, "00000000:0050", "00000000:0000", "07", 0, 105),
                kHeader + line4(0, "00000000:0044", "00000000:0000", "07", 0, 201),
                kHeader + line6(0, "00000000000000000000000001000000:0035", "00000000000000000000000000000000:0000",
                                "0A", 601));
    root.write("proc/net/raw", kHeader);
    root.write("proc/net/raw6", kHeader);
    root.write("proc/net/udp6", kHeader);
    root.write("proc/net/igmp",
               "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
               "1\tlo        :     1      V3\n"
               "\t\t\t\t010000E0     1 0:00000000\t\t0\n");
    root.write("proc/net/igmp6", "1    lo              ff020000000000000000000000000001     1 0000000C 0\n");
  }

  // Makes a process hold a socket the way /proc shows it, by a descriptor link whose text is
  // "socket:[101]". The link points at nothing; its text is what counts. Naming it after the inode
  // keeps the links of one process apart.
  void socketOf(int pid, uint64_t inode) {
    const std::string directory = root.path() + "/proc/" + std::to_string(pid) + "/fd";
    std::filesystem::create_directories(directory);
    symlink(("socket:[" + std::to_string(inode) + "]").c_str(), (directory + "/" + std::to_string(inode)).c_str());
  }

  // Replaces three tables whole, so a caller repeats each row that should survive. The raw, raw6
  // and udp6 tables stay as the constructor left them.
  void writeTables(const std::string& tcp, const std::string& udp, const std::string& tcp6) {
    root.write("proc/net/tcp", tcp);
    root.write("proc/net/udp", udp);
    root.write("proc/net/tcp6", tcp6);
  }

  // A monitor of the fixture's world that scans whenever asked, on no thread of its own.
  ConnectionMonitorOptions monitorOptions() {
    // Built once per test and then shared, so a second monitor in the same test, standing for a
    // restart, works with the same process monitor.
    if (!processes) {
      ProcessesMonitorOptions processOptions = world.options();
      processOptions.interval = 0ms;
      processes = std::make_unique<ProcessesMonitor>(processOptions);
    }
    ConnectionMonitorOptions options;
    // These are plain pointers to things the fixture owns. The monitors are locals of the test
    // bodies and so end before them.
    options.cloudClient = world.cloud.get();
    options.guids = world.guids.get();
    options.settings = &world.settings;
    options.processes = processes.get();
    options.startThread = false;
    options.hashExecutables = false;
    // With both intervals at zero no scan is held back, so two scans in a row both read the
    // tables.
    options.socketScanInterval = 0ms;
    options.multicastScanInterval = 0ms;
    return options;
  }

  std::unique_ptr<ConnectionMonitor> monitor() {
    ConnectionMonitorOptions options = monitorOptions();
    // Only uid 0 has an account here. For any other uid, such as 4242 of the client's socket, the
    // lookup fails and the record shows "UNKNOWN".
    options.accountName = [](int32_t uid, std::string& name) {
      if (uid != 0) return false;
      name = "root";
      return true;
    };
    return std::make_unique<ConnectionMonitor>(options);
  }

  // Members are built in this order and destroyed in reverse: the scope needs the path of `root`,
  // and the process monitor is built from options of `world`. Moving one changes what exists when
  // the next is set up.
  TempDir root;
  SystemFixtureScope scope;
  MonitorWorld world;
  std::unique_ptr<ProcessesMonitor> processes;
};

TEST_F(ConnectionMonitorTest, FirstStartAnnouncesEverySocketAsSeenThenRestartsAnnounceNothing) {
  // The setting starts at 0 and is 1 once the first monitor is built. That change alone makes the
  // second monitor below silent, as the tables stay the same.
  EXPECT_EQ(world.settings.getInt(kConnectionMonitorStartedKey, 0), 0);
  auto first = monitor();
  EXPECT_EQ(world.settings.getInt(kConnectionMonitorStartedKey, 0), 1);
  std::vector<json> events = networkEvents(world);
  ASSERT_EQ(events.size(), 6u) << "every socket with an inode, TIME_WAIT left out";
  // Table order: the four TCP rows with an inode, then UDP, then TCP6. In hexadecimal the ports
  // read 0016, 0016, D000, 0050, 0044 and 0035.
  const int64_t ports[] = {22, 22, 53248, 80, 68, 53};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["Trigger"], "Seen");
    EXPECT_EQ(events[i]["Engine"], "Firewall");
    EXPECT_EQ(events[i]["Category"], "Event");
    EXPECT_EQ(connectionOf(events[i])["Src"]["Port"], ports[i]) << i;
  }

  // The listening socket: incoming, from the wildcard address, owner and parent named.
  const json& listening = events[0];
  EXPECT_EQ(listening["From"]["Connection"]["IPProtocol"], "TCP4");
  EXPECT_EQ(listening["From"]["Connection"]["Direction"], "Incoming");
  EXPECT_EQ(listening["From"]["Connection"]["Src"]["IP"], "0.0.0.0");
  // A listener has no peer, so its remote address comes out as an empty string, while the local
  // wildcard address is spelled out.
  EXPECT_EQ(listening["From"]["Connection"]["Dst"]["IP"], "");
  EXPECT_EQ(listening["From"]["Connection"]["Dst"]["Port"], 0);
  const json& owner = listening["To"]["Process"];
  EXPECT_EQ(owner["PID"], 40);
  // The NUL bytes between the arguments are shown as spaces, and the closing one leaves no
  // trailing space.
  EXPECT_EQ(owner["CommandLine"], "server --port 22");
  EXPECT_FALSE(owner["GUID"].get<std::string>().empty());
  EXPECT_EQ(owner["Parent"]["PID"], 1);
  EXPECT_FALSE(owner["Parent"]["GUID"].get<std::string>().empty());

  // The server's side of a connection to its listening port comes in; the client's goes out.
  EXPECT_EQ(events[1]["From"]["Connection"]["Direction"], "Incoming");
  EXPECT_EQ(events[1]["From"]["Connection"]["Dst"]["Port"], 53248);
  EXPECT_EQ(events[1]["To"]["Process"]["PID"], 40);
  EXPECT_EQ(events[2]["To"]["Connection"]["Direction"], "Outgoing");
  EXPECT_EQ(events[2]["To"]["Connection"]["Dst"]["Port"], 22);
  EXPECT_EQ(events[2]["From"]["Process"]["PID"], 40);
  // A bound UDP socket no process lists: listed, reported, with no process side.
  EXPECT_EQ(events[4]["To"]["Connection"]["IPProtocol"], "UDP4");
  EXPECT_EQ(events[4]["From"], json::object());
  EXPECT_EQ(events[5]["From"]["Connection"]["IPProtocol"], "TCP6");
  EXPECT_EQ(events[5]["From"]["Connection"]["Src"]["IP"], "::1");

  std::vector<ConnectionRecord> connections;
  ASSERT_TRUE(first->getConnections(&connections, {kSocketTcp, kSocketUdp, kSocketRaw}, {4, 6}, false));
  // Inodes 102, 103, 105 and 201, in that order. The listeners 101 and 601 are kept in the other
  // list, while the bound socket 105, not yet listening, counts as a connection.
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[0].userName, "root");
  EXPECT_EQ(connections[1].userName, "UNKNOWN") << "uid 4242 has no account";
  EXPECT_EQ(connections[1].owner.pid, 40);
  EXPECT_EQ(connections[1].ownerParent.pid, 1);
  EXPECT_EQ(connections[3].protocol, kSocketUdp);
  EXPECT_EQ(connections[3].owner.pid, 0) << "a socket whose owner is not found is still listed";
  EXPECT_EQ(connections[3].owner.commandLine, "-");
  first.reset();

  // Counted once the first monitor is gone, so that only what the second one queues can make a
  // difference.
  const size_t before = world.eventCount();
  auto second = monitor();
  EXPECT_EQ(world.eventCount(), before) << "a restart records the sockets without events";
  std::vector<ListeningSocketRecord> listeningList;
  ASSERT_TRUE(second->getListeningSockets(&listeningList, false));
  ASSERT_EQ(listeningList.size(), 2u);
  EXPECT_EQ(listeningList[1].family, 6);
  EXPECT_EQ(listeningList[0].interfaceName, "any");
}

TEST_F(ConnectionMonitorTest, SocketsThatComeGoAndChange) {
  // Set beforehand, this makes the monitor treat its start as a restart: the fixture's six sockets
  // are recorded without events and form the base for the scan below.
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  auto connections = monitor();
  ASSERT_EQ(networkEvents(world).size(), 0u);

  // 102 goes, 103 moves on (no event), the bound socket 105 starts listening (it changes
  // lists), and 104 is new.
  socketOf(40, 104);
  writeTables(
      kHeader + line4(0, "00000000:0016", "00000000:0000", "0A", 0, 101) +
          line4(1, "0100007F:D000", "0100007F:0016", "08", 4242, 103) +
          line4(2, "00000000:0050", "00000000:0000", "0A", 0, 105) +
          line4(3, "0100007F:D001", "0100000A:01BB", "02", 0, 104),
      kHeader + line4(0, "00000000:0044", "00000000:0000", "07", 0, 201),
      kHeader + line6(0, "00000000000000000000000001000000:0035", "00000000000000000000000000000000:0000", "0A", 601));
  ASSERT_TRUE(connections->scan(false));
  const std::vector<json> events = networkEvents(world);
  // Two sockets created, 105 as listener and 104, and two ended, 102 and the bound record of 105.
  // The new state of 103 adds none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["Trigger"], "CreateConnection");
  EXPECT_EQ(events[0]["From"]["Connection"]["Src"]["Port"], 80) << "the new listener, while reading";
  EXPECT_EQ(events[1]["Trigger"], "CreateConnection");
  EXPECT_EQ(events[1]["To"]["Connection"]["Dst"]["IP"], "10.0.0.1");
  EXPECT_EQ(events[1]["To"]["Connection"]["Direction"], "Outgoing");
  // Then the sockets gone: the closed connection, then the bound record of the new listener.
  EXPECT_EQ(events[2]["Trigger"], "DisconnectConnection");
  EXPECT_EQ(events[2]["From"]["Connection"]["Src"]["Port"], 22);
  EXPECT_EQ(events[2]["From"]["Connection"]["Direction"], "Incoming");
  EXPECT_EQ(events[2]["To"]["Process"]["PID"], 40) << "the owner as last recorded";
  EXPECT_EQ(events[3]["Trigger"], "DisconnectConnection");
  EXPECT_EQ(connectionOf(events[3])["IPProtocol"], "TCP4");
  EXPECT_EQ(connectionOf(events[3])["Src"]["Port"], 80);

  std::vector<ConnectionRecord> list;
  ASSERT_TRUE(connections->getConnections(&list, {kSocketTcp}, {4}, false));
  // Inodes 103 and 104: 102 is gone, and 105 now counts among the listeners.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].inode, 103u);
  EXPECT_EQ(list[0].state, 8) << "the stored record shows the new state";
  // The same vector goes in with two entries and must come back empty: a call replaces the
  // contents and does not append to them.
  ASSERT_TRUE(connections->getConnections(&list, {kSocketUdp}, {6}, false));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(connections->getConnections(&list, {kSocketTcp, kSocketUdp}, {}, false));
  EXPECT_TRUE(list.empty()) << "no family asked for";
  // Without a place to put the result the getters answer false, even when a refresh is asked for.
  EXPECT_FALSE(connections->getConnections(nullptr, {kSocketTcp}, {4}, true));
  EXPECT_FALSE(connections->getListeningSockets(nullptr, true));
  EXPECT_FALSE(connections->getMulticastGroups(nullptr, true));

  // An unchanged scan sends nothing.
  ASSERT_TRUE(connections->scan(false));
  // Reading the events does not remove them, so a total that is still four means the second scan
  // queued nothing.
  EXPECT_EQ(networkEvents(world).size(), 4u);
}

// An event of a socket whose holder was not found carries no process, and is charged to the
// account the socket belongs to all the same: each user's connections count against that user's
// budget, whether their holder was found or not.
TEST_F(ConnectionMonitorTest, SocketsWithoutAHolderAreChargedToTheirAccount) {
  // A publisher that keeps the pid and user of each connection event and drops everything else. It
  // is declared before the monitor that points to it, and so outlives it.
  struct Charged : EventPublisher {
    std::vector<std::pair<int64_t, std::wstring>> connections;  // pid and user of each event
    void queueEvent(const EventDocument&) override {}
    int64_t publishAutorun(const EventDocument&, bool) override { return 0; }
    int64_t publishSoftware(const EventDocument&, bool) override { return 0; }
    void publishKernelModuleEvent(const EventHeader&, const ProcessInfo&, const ModuleList&) override {}
    void publishProcessEvent(const EventHeader&, const ProcessInfo&, const ProcessInfo&) override {}
    void publishFileEvent(const EventHeader&, const ProcessInfo&, const FileDetails&, const DetectionInfo&,
                          const NetworkConnection&) override {}
    void publishConnectionEvent(const EventHeader&, const ProcessInfo& process, const NetworkConnection&,
                                const DetectionInfo&) override {
      connections.emplace_back(process.processId, process.userName);
    }
  } charged;
  // Started once before: the restart below announces nothing, and the new socket alone is told.
  auto connections = monitor();
  ConnectionMonitorOptions options = monitorOptions();
  options.cloudClient = &charged;
  options.accountName = [](int32_t uid, std::string& name) {
    name = uid == 0 ? "root" : "alice";
    return true;
  };
  // The new monitor is complete before the assignment destroys the old one. The old one has
  // already set the "started" setting, so this one records the fixture's sockets without
  // publishing them.
  connections = std::make_unique<ConnectionMonitor>(options);
  // A socket of alice's that no process lists, and one of the server's, come.
  writeTables(
      kHeader + line4(0, "00000000:0016", "00000000:0000", "0A", 0, 101) +
          line4(1, "0100007F:0016", "0100007F:D000", "01", 0, 102) +
          line4(2, "0100007F:D000", "0100007F:0016", "01", 4242, 103) +
          line4(3, "0100007F:0017", "0100007F:0018", "06", 0, 0) +
          line4(4, "00000000:0050", "00000000:0000", "07", 0, 105) +
          line4(5, "0100007F:D002", "0100000A:01BB", "01", 1000, 106),
      kHeader + line4(0, "00000000:0044", "00000000:0000", "07", 0, 201),
      kHeader + line6(0, "00000000000000000000000001000000:0035", "00000000000000000000000000000000:0000", "0A", 601));
  ASSERT_TRUE(connections->scan(false));
  // Inode 106 is the one row the fixture's tables lack. No descriptor link names it, hence pid 0,
  // and its uid 1000 gives "alice".
  ASSERT_EQ(charged.connections.size(), 1u);
  EXPECT_EQ(charged.connections[0], std::make_pair(int64_t(0), std::wstring(L"alice")));
}

// A sweep reads the tables before it walks the processes: a holder killed in between leaves its
// sockets listed with nobody behind them, and their end still names the holder found before.
TEST_F(ConnectionMonitorTest, SocketsOutlivingTheirHolderEndWithTheHolderFoundBefore) {
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  auto connections = monitor();
  // Takes away the process and its descriptor links but leaves the tables alone. The scan then
  // finds all six sockets and no holder for any, and must not overwrite the owners it stored
  // earlier.
  std::filesystem::remove_all(root.path() + "/proc/40");
  ASSERT_TRUE(connections->scan(false));
  ASSERT_EQ(networkEvents(world).size(), 0u) << "the sockets are still there";

  // Headings alone: the tables can be read and are empty, so every socket has ended.
  writeTables(kHeader, kHeader, kHeader);
  ASSERT_TRUE(connections->scan(false));
  std::map<int64_t, int64_t> holderOfPort;  // local port -> PID named by its end
  for (const json& event : networkEvents(world)) {
    EXPECT_EQ(event["Trigger"], "DisconnectConnection");
    // The side that is not the connection's is the process's: empty when nobody held it.
    const json& side = event["From"].contains("Connection") ? event["To"] : event["From"];
    const int64_t pid = side.contains("Process") ? side["Process"].value("PID", int64_t{0}) : 0;
    // Port 22 is the local port of both the listener 101 and the connection 102, so the later of
    // the two ends is the one kept. Both should name process 40.
    holderOfPort[connectionOf(event)["Src"]["Port"].get<int64_t>()] = pid;
  }
  EXPECT_EQ(holderOfPort[22], 40) << "the listening socket";
  EXPECT_EQ(holderOfPort[53248], 40) << "the client's side";
  EXPECT_EQ(holderOfPort[53], 40) << "the IPv6 listener";
  EXPECT_EQ(holderOfPort[68], 0) << "a socket nobody held is still ended without a holder";
}

TEST_F(ConnectionMonitorTest, AnUnreadableTableKeepsItsSocketsAndSendsNothing) {
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  auto connections = monitor();
  std::remove((root.path() + "/proc/net/tcp").c_str());
  std::remove((root.path() + "/proc/net/tcp6").c_str());
  // A table that cannot be opened does not make the scan fail. Its sockets are neither ended nor
  // dropped, since nothing is known about them.
  ASSERT_TRUE(connections->scan(false));
  EXPECT_EQ(networkEvents(world).size(), 0u);
  std::vector<ConnectionRecord> list;
  ASSERT_TRUE(connections->getConnections(&list, {kSocketTcp, kSocketUdp}, {4, 6}, false));
  // The three TCP connections 102, 103 and 105 are kept from the last good read, in their old
  // order, before the UDP socket 201.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].inode, 102u);
  EXPECT_EQ(list[3].inode, 201u);
  std::vector<ListeningSocketRecord> listening;
  ASSERT_TRUE(connections->getListeningSockets(&listening, false));
  EXPECT_EQ(listening.size(), 2u);

  // Back again, with sockets gone: only those are reported.
  root.write("proc/net/tcp", kHeader + line4(0, "00000000:0016", "00000000:0000", "0A", 0, 101) +
                                 line4(1, "0100007F:0016", "0100007F:D000", "01", 0, 102));
  root.write("proc/net/tcp6", kHeader);
  ASSERT_TRUE(connections->scan(false));
  const std::vector<json> events = networkEvents(world);
  // 103, 105 and the IPv6 listener 601 are absent from the restored tables, while 101 and 102 are
  // still there and stay silent.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(connectionOf(events[0])["Src"]["Port"], 53248);
  EXPECT_EQ(connectionOf(events[1])["Src"]["Port"], 80);
  EXPECT_EQ(connectionOf(events[2])["IPProtocol"], "TCP6");
  for (const json& event : events) EXPECT_EQ(event["Trigger"], "DisconnectConnection");
}

// Sockets of uids without an account (a user's container maps thousands of them): the first is
// named at once, and every scan after it adds a line a second at most for all of them together,
// the next one after a quiet second counting those held back.
TEST_F(ConnectionMonitorTest, SocketsOfUidsWithoutAccountsAreOneLineASecond) {
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  // Building the monitor is the first of the five scans, which is why the loop below starts at 1.
  // Together they look up 300 * 5 = 1500 uids that have no account.
  constexpr int kUids = 300, kScans = 5;
  std::string table = kHeader;
  for (int i = 0; i < kUids; ++i)
    table += line4(i, "0100007F:0016", "0100007F:D000", "01", 100000 + i, 5000 + static_cast<uint64_t>(i));
  root.write("proc/net/tcp", table);
  // A named object, so it lasts until the test ends. The pause of 1100 ms and the limit on the
  // number of lines both rest on its one second.
  const UserLineInterval interval(1s);
  // Capturing has to start before the monitor is built, because its construction already scans and
  // logs the first uid.
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto connections = monitor();
  for (int scan = 1; scan < kScans; ++scan) ASSERT_TRUE(connections->scan(false));
  // Taken before the pause, so it covers the burst alone, cut down to whole seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(connections->scan(false));
  const std::string log = testing::internal::GetCapturedStderr();

  const std::string line = "| ERROR | couldnt get username UID : ";
  // The line break straight after the uid shows that the first line carries no count, as nothing
  // has been held back yet.
  EXPECT_EQ(log.find(line + "100000\n"), log.find(line)) << log;
  size_t lines = 0, counted = 0;
  const std::string tail = " more like it held back since the last)\n";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lines;
    const std::string whole = log.substr(at, log.find('\n', at) + 1 - at);
    // The size is compared first because the subtraction is unsigned and would wrap on a line
    // shorter than the tail. In a matching line the count stands after the last '(', and stoul
    // stops at the space behind it.
    if (whole.size() > tail.size() && whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0)
      counted += std::stoul(whole.substr(whole.rfind('(') + 1));
  }
  // One line at the start, one for each full second of the burst and one after the pause. A burst
  // of 2.7 seconds gives at most 2 + 2 = 4.
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2) << log;
  EXPECT_GT(counted, 0u) << log;
  // Every socket's uid at every scan of the burst is named or counted; the quiet second's scan
  // names the first of its own.
  EXPECT_EQ(lines + counted, static_cast<size_t>(kUids * kScans + 1)) << log;
}

TEST_F(ConnectionMonitorTest, ThrottleAndMulticastMemberships) {
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  // Starts from the plain options because monitor() fixes both intervals at zero. Here an hour
  // between scans means that nothing after construction is read again.
  ConnectionMonitorOptions options = monitorOptions();
  options.socketScanInterval = 1h;
  options.multicastScanInterval = 1h;
  ConnectionMonitor throttled(options);

  root.write("proc/net/tcp", kHeader);
  std::vector<ListeningSocketRecord> listening;
  ASSERT_TRUE(throttled.getListeningSockets(&listening, true));
  // The listener 101 is no longer in the table, yet the stored pair 101 and 601 is returned: a
  // refresh that comes too early still succeeds, with the old list.
  EXPECT_EQ(listening.size(), 2u) << "a refresh within the interval does not scan";

  std::vector<MulticastGroupRecord> groups;
  ASSERT_TRUE(throttled.getMulticastGroups(&groups, false));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].family, 4);
  EXPECT_EQ(groups[1].family, 6);
  EXPECT_EQ(groups[1].interfaceName, "lo");

  // A second monitor with zero intervals, so each call below that asks for a refresh really reads
  // the files.
  auto handDriven = monitor();
  root.write("proc/net/igmp6",
             "1    lo              ff020000000000000000000000000001     1 0000000C 0\n"
             "4    eth0            ff0200000000000000000001ff000002     1 00000004 0\n");
  ASSERT_TRUE(handDriven->getMulticastGroups(&groups, true));
  // One IPv4 membership from the unchanged igmp table and two from igmp6.
  EXPECT_EQ(groups.size(), 3u);
  root.write("proc/net/igmp", "Idx\tDevice\n1\tlo\n\tnothex 1\n");
  ASSERT_TRUE(handDriven->getMulticastGroups(&groups, true));
  // The igmp6 table is still good at this point, but the scan is dropped as a whole and not merged
  // in part. The call still returns true.
  EXPECT_EQ(groups.size(), 3u) << "a bogus igmp line abandons the scan; the list stays";
  root.write("proc/net/igmp", "Idx\tDevice\n");
  std::remove((root.path() + "/proc/net/igmp6").c_str());
  ASSERT_TRUE(handDriven->getMulticastGroups(&groups, true));
  // The igmp table now reads as having no groups. Had it been taken over alone, only the two IPv6
  // entries would be left, so three shows that nothing was replaced.
  EXPECT_EQ(groups.size(), 3u) << "so does a table that cannot be opened";
  // An igmp6 file that exists and is empty is a valid answer of no memberships, unlike a missing
  // one, so now the list is cleared.
  root.write("proc/net/igmp6", "");
  ASSERT_TRUE(handDriven->getMulticastGroups(&groups, true));
  EXPECT_TRUE(groups.empty());
}

// TCP and UDP have one code per family, but raw sockets give 6 for both, so from that code the
// family cannot be told.
TEST(ConnectionEvents, ProtocolCodes) {
  EXPECT_EQ(ipProtocolCode(kSocketTcp, 4), 2);
  EXPECT_EQ(ipProtocolCode(kSocketTcp, 6), 3);
  EXPECT_EQ(ipProtocolCode(kSocketUdp, 4), 4);
  EXPECT_EQ(ipProtocolCode(kSocketUdp, 6), 5);
  EXPECT_EQ(ipProtocolCode(kSocketRaw, 4), 6);
  EXPECT_EQ(ipProtocolCode(kSocketRaw, 6), 6);
}

}  // namespace
