// The connection monitor on this machine's own tables, against `ss` and a real server.
#include "monitors/ConnectionMonitor.h"

#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 30s;

// A socket of this process, closed at the end of the test.
struct OwnSocket {
  explicit OwnSocket(int descriptor) : fd(descriptor) {}
  ~OwnSocket() {
    if (fd >= 0) close(fd);
  }
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;
  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  int fd;
};

// The member at a path of keys, null where one is missing.
json member(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return json();
    at = &(*at)[key];
  }
  return *at;
}

int loopbackSocket(int type, int port = 0) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One row of `ss -H...e[p]`: its table, state, inode and the pids it names.
struct SsRow {
  std::string netid;
  std::string state;
  uint64_t inode = 0;
  std::set<int64_t> pids;
};

std::vector<SsRow> ssRows(const std::string& options) {
  std::vector<SsRow> rows;
  std::istringstream lines(commandOutput("ss -H " + options));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    SsRow row;
    words >> row.netid >> row.state;
    for (std::string word; words >> word;)
      if (word.rfind("ino:", 0) == 0) row.inode = std::stoull(word.substr(4));
    for (size_t at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 4))
      row.pids.insert(std::stoll(line.substr(at + 4)));
    rows.push_back(row);
  }
  return rows;
}

class ConnectionMonitorLiveTest : public ::testing::Test {
 protected:
  ConnectionMonitorOptions options(bool thread) {
    ProcessesMonitorOptions processOptions = world.options();
    // Every scan sweeps /proc after reading the tables, so each socket's holder is known.
    processOptions.interval = 0ms;
    processes = std::make_unique<ProcessesMonitor>(processOptions);
    ConnectionMonitorOptions o;
    o.cloudClient = world.cloud.get();
    o.guids = world.guids.get();
    o.settings = &world.settings;
    o.processes = processes.get();
    o.startThread = thread;
    o.hashExecutables = false;
    if (!thread) {
      o.socketScanInterval = 0ms;
      o.multicastScanInterval = 0ms;
    }
    return o;
  }

  // Network events naming a port on either end, in queue order.
  std::vector<json> eventsOfPort(int64_t port) {
    std::vector<json> out;
    for (const json& event : world.events()) {
      if (member(event, {"Type"}) != "Network") continue;
      const json from = member(event, {"From", "Connection"});
      const json connection = from.is_null() ? member(event, {"To", "Connection"}) : from;
      if (member(connection, {"Src", "Port"}) == port || member(connection, {"Dst", "Port"}) == port)
        out.push_back(event);
    }
    return out;
  }

  MonitorWorld world;
  std::unique_ptr<ProcessesMonitor> processes;
};

std::set<uint64_t> inodesOf(ConnectionMonitor& monitor) {
  std::set<uint64_t> inodes;
  std::vector<ListeningSocketRecord> listening;
  std::vector<ConnectionRecord> connections;
  monitor.getListeningSockets(&listening, false);
  monitor.getConnections(&connections, {kSocketTcp, kSocketUdp, kSocketRaw}, {4, 6}, false);
  for (const auto& record : listening) inodes.insert(record.inode);
  for (const auto& record : connections) inodes.insert(record.inode);
  return inodes;
}

TEST_F(ConnectionMonitorLiveTest, SocketsOwnersAndListenersAreThoseOfSs) {
  OwnSocket listener(loopbackSocket(SOCK_STREAM));
  ASSERT_GE(listener.fd, 0);
  ASSERT_EQ(listen(listener.fd, 4), 0);
  OwnSocket client(connectTo(listener.port()));
  OwnSocket accepted(accept(listener.fd, nullptr, nullptr));
  OwnSocket datagram(loopbackSocket(SOCK_DGRAM));
  OwnSocket raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  ASSERT_GE(accepted.fd, 0);

  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  ConnectionMonitor monitor(options(false));
  const std::set<uint64_t> before = inodesOf(monitor);
  const std::vector<SsRow> all = ssRows("-tuanwe");
  const std::vector<SsRow> owned = ssRows("-tuanpe");
  const std::vector<SsRow> listeners = ssRows("-ltnue");
  ASSERT_TRUE(monitor.scan(false));
  const std::set<uint64_t> after = inodesOf(monitor);
  // Other programs fork and end meanwhile, and a socket passes to whoever still holds it: the
  // owner we name must be one that ss saw holding it before or after our scan.
  const std::vector<SsRow> ownedAfter = ssRows("-tuanpe");

  // Sockets that came or went between the runs may be in one list only.
  std::set<uint64_t> theirs;
  for (const SsRow& row : all)
    if (row.state != "TIME-WAIT" && row.inode != 0) theirs.insert(row.inode);
  for (uint64_t inode : theirs) EXPECT_TRUE(before.count(inode) || after.count(inode)) << "ss lists inode " << inode;
  // `ss` prints no inode for raw sockets: those are counted instead.
  std::vector<ConnectionRecord> rawRecords;
  monitor.getConnections(&rawRecords, {kSocketRaw}, {4, 6}, false);
  std::set<uint64_t> rawInodes;
  for (const auto& record : rawRecords) rawInodes.insert(record.inode);
  EXPECT_EQ(
      static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const SsRow& row) { return row.netid == "raw"; })),
      rawRecords.size());
  for (uint64_t inode : before) {
    if (after.count(inode) && !rawInodes.count(inode)) {
      EXPECT_TRUE(theirs.count(inode)) << "we list inode " << inode;
    }
  }
  for (const OwnSocket* own : {&listener, &client, &accepted, &datagram, &raw}) {
    struct stat facts {};
    ASSERT_EQ(fstat(own->fd, &facts), 0);
    EXPECT_TRUE(after.count(facts.st_ino)) << "our own socket " << facts.st_ino;
  }

  std::map<uint64_t, int64_t> owners;
  std::vector<ListeningSocketRecord> listening;
  std::vector<ConnectionRecord> connections;
  monitor.getListeningSockets(&listening, false);
  monitor.getConnections(&connections, {kSocketTcp, kSocketUdp, kSocketRaw}, {4, 6}, false);
  for (const auto& record : listening) owners[record.inode] = record.owner.pid;
  for (const auto& record : connections) owners[record.inode] = record.owner.pid;
  size_t compared = 0;
  std::map<uint64_t, std::set<int64_t>> holdersAfter;
  for (const SsRow& row : ownedAfter) holdersAfter[row.inode].insert(row.pids.begin(), row.pids.end());
  for (const SsRow& row : owned) {
    auto ours = owners.find(row.inode);
    if (ours == owners.end() || row.inode == 0) continue;
    ++compared;
    if (row.pids.empty()) {
      EXPECT_EQ(ours->second, 0) << "no process holds inode " << row.inode;
    } else {
      EXPECT_TRUE(row.pids.count(ours->second) || holdersAfter[row.inode].count(ours->second))
          << "owner of inode " << row.inode;
    }
  }
  EXPECT_GE(compared, 4u);
  EXPECT_EQ(owners[static_cast<uint64_t>([&] {
              struct stat f {};
              fstat(accepted.fd, &f);
              return f.st_ino;
            }())],
            getpid());

  // `ss -l` lists the TCP listeners and the unconnected UDP sockets.
  std::set<uint64_t> theirListeners;
  for (const SsRow& row : listeners) theirListeners.insert(row.inode);
  std::set<uint64_t> ourListeners;
  for (const auto& record : listening) ourListeners.insert(record.inode);
  for (const auto& record : connections)
    if (record.protocol == kSocketUdp && record.state == 7) ourListeners.insert(record.inode);
  EXPECT_EQ(ourListeners, theirListeners);
}

TEST_F(ConnectionMonitorLiveTest, AServerItsClientAndItsEnd) {
  int port = 0;
  {
    OwnSocket probe(loopbackSocket(SOCK_STREAM));
    port = probe.port();
  }
  world.settings.setInt(kConnectionMonitorStartedKey, 1, true);
  auto monitor = std::make_unique<ConnectionMonitor>(options(true));

  const pid_t server = fork();
  if (server == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(server, 0);
  struct ServerEnd {
    pid_t pid;
    ~ServerEnd() {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } serverEnd{server};

  int client = -1;
  for (int i = 0; i < 200 && client < 0; ++i) {
    client = connectTo(port);
    if (client < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(client, 0) << "the server never listened";
  OwnSocket clientSocket(client);
  const auto listeningSince = std::chrono::steady_clock::now();

  auto waitFor = [&](auto predicate, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const json& event : eventsOfPort(port))
        if (predicate(event)) return event;
      std::this_thread::sleep_for(50ms);
    }
    return json();
  };
  const json created = waitFor(
      [](const json& e) {
        return member(e, {"Trigger"}) == "CreateConnection" && member(e, {"From", "Connection", "Dst", "Port"}) == 0;
      },
      kPatience);
  ASSERT_FALSE(created.is_null()) << "no event for the listening socket";
  // Two scan intervals in the ordinary build; no bound is set here, since sanitizer builds
  // on a loaded machine sweep /proc many times slower.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listeningSince);
  RecordProperty("listeningEventMs", static_cast<int>(latency.count()));
  std::printf("listening socket reported after %lld ms\n", static_cast<long long>(latency.count()));
  // Parts are read through member(): a part missing from an event fails here with the event
  // shown, where operator[] on a const document would abort the whole program.
  EXPECT_EQ(member(created, {"From", "Connection", "Direction"}), "Incoming") << created;
  EXPECT_EQ(member(created, {"From", "Connection", "Src", "IP"}), "127.0.0.1") << created;
  EXPECT_EQ(member(created, {"To", "Process", "PID"}), server) << created;
  const json name = member(created, {"To", "Process", "Name"});
  EXPECT_TRUE(name.is_string() && name.get<std::string>().find("python") != std::string::npos) << created;
  const json guid = member(created, {"To", "Process", "GUID"});
  EXPECT_TRUE(guid.is_string() && !guid.get<std::string>().empty()) << created;

  const int clientPort = clientSocket.port();
  // Until the server accepts it, the kernel lists the connection with no socket behind it
  // (inode 0): a scan that comes first reports it with no process. A busy server accepts late,
  // so the report looked for is the one that names its holder.
  const json serverSide = waitFor(
      [&](const json& e) {
        return member(e, {"Trigger"}) == "CreateConnection" &&
               member(e, {"From", "Connection", "Dst", "Port"}) == clientPort &&
               !member(e, {"To", "Process", "PID"}).is_null();
      },
      kPatience);
  ASSERT_FALSE(serverSide.is_null()) << "no event for the accepted connection naming its process";
  EXPECT_EQ(member(serverSide, {"From", "Connection", "Direction"}), "Incoming") << serverSide;
  EXPECT_EQ(member(serverSide, {"From", "Connection", "Src", "Port"}), port) << serverSide;
  EXPECT_EQ(member(serverSide, {"To", "Process", "PID"}), server) << serverSide;
  const json clientSide = waitFor(
      [&](const json& e) {
        return member(e, {"Trigger"}) == "CreateConnection" &&
               member(e, {"To", "Connection", "Src", "Port"}) == clientPort;
      },
      kPatience);
  ASSERT_FALSE(clientSide.is_null()) << "no event for the client's side";
  EXPECT_EQ(member(clientSide, {"To", "Connection", "Direction"}), "Outgoing") << clientSide;
  EXPECT_EQ(member(clientSide, {"To", "Connection", "Src", "Port"}), clientPort) << clientSide;
  EXPECT_EQ(member(clientSide, {"To", "Connection", "Dst", "Port"}), port) << clientSide;
  EXPECT_EQ(member(clientSide, {"From", "Process", "PID"}), getpid()) << clientSide;

  kill(-server, SIGKILL);
  const json gone = waitFor(
      [](const json& e) {
        return member(e, {"Trigger"}) == "DisconnectConnection" &&
               member(e, {"From", "Connection", "Dst", "Port"}) == 0;
      },
      kPatience);
  ASSERT_FALSE(gone.is_null()) << "no event for the server's end";
  EXPECT_EQ(member(gone, {"To", "Process", "PID"}), server) << "the owner as last recorded: " << gone;
  monitor.reset();
}

}  // namespace
