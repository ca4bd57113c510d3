// The inventory listings of the real daemon through the real i386 client, side by side with the
// machine's own tools: ps, getent, ss and dpkg-query. Churn of a live machine is allowed for
// where the listing and the tool cannot look at the same instant.
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(std::string text) {
  const size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The cells of one table row, split at " | " into at most `cells` (the last keeps the rest).
std::vector<std::string> cellsOf(std::string line, size_t cells) {
  // The socket tables close each row with a bar.
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, " |") == 0) line.erase(line.size() - 2);
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < cells) {
    const size_t bar = line.find(" | ", at);
    if (bar == std::string::npos) break;
    out.push_back(trimmed(line.substr(at, bar - at)));
    at = bar + 3;
  }
  out.push_back(trimmed(line.substr(at)));
  return out;
}

// The rows of a listing: every line after the heading that is neither a separator nor the total.
struct Table {
  std::vector<std::vector<std::string>> rows;
  int total = -1;
};

Table tableOf(const std::string& output, size_t cells) {
  Table table;
  const std::vector<std::string> lines = linesOf(output);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("Total : ", 0) == 0) {
      table.total = std::stoi(line.substr(8));
      continue;
    }
    if (line.empty() || line.find_first_not_of('-') == std::string::npos || line.find("\u256c") != std::string::npos ||
        line.find("\u2569") != std::string::npos)
      continue;
    table.rows.push_back(cellsOf(line, cells));
  }
  return table;
}

// pid -> ppid, as ps sees the processes.
std::map<int, int> psProcesses() {
  std::map<int, int> processes;
  const RunResult ps = run({"/usr/bin/ps", "-e", "-o", "pid=,ppid="});
  for (const std::string& line : linesOf(ps.out)) {
    std::istringstream in(line);
    int pid = 0, ppid = 0;
    if (in >> pid >> ppid) processes[pid] = ppid;
  }
  return processes;
}

// "address:port" or "address : port" into its parts, the address without brackets or "%if".
std::pair<std::string, int> endpointOf(const std::string& text) {
  const size_t colon = text.rfind(':');
  std::string address = trimmed(text.substr(0, colon));
  const int port = std::stoi(text.substr(colon + 1));
  if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
  if (const size_t percent = address.find('%'); percent != std::string::npos) address.erase(percent);
  if (address == "*")  // how ss writes an IPv6 wildcard that takes IPv4 too
    address = "::";
  return {address, port};
}

using SocketKey = std::tuple<std::string, std::string, int>;  // tcp/udp, address, port

struct SsSockets {
  std::multiset<SocketKey> listening;    // State LISTEN
  std::multiset<SocketKey> unconnected;  // udp UNCONN
  bool operator==(const SsSockets& other) const {
    return listening == other.listening && unconnected == other.unconnected;
  }
};

SsSockets ssSockets() {
  SsSockets sockets;
  for (const std::string& line : linesOf(run({"/usr/bin/ss", "-ltnu", "-H"}).out)) {
    std::istringstream in(line);
    std::string netid, state, receive, send, local;
    if (!(in >> netid >> state >> receive >> send >> local)) continue;
    const auto [address, port] = endpointOf(local);
    (state == "LISTEN" ? sockets.listening : sockets.unconnected).emplace(netid, address, port);
  }
  return sockets;
}

std::string baseProtocol(const std::string& protocol) { return protocol.substr(0, 3); }

// A listener and a connection to it on the loopback, owned by this process, and a bound
// udp socket: rows the listings must show with this process as their owner.
struct OwnSockets {
  int listener = -1, client = -1, accepted = -1, udp = -1;
  int listenPort = 0, clientPort = 0, udpPort = 0;
  ino_t listenerInode = 0;

  static int portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  bool open() {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 || listen(listener, 4) != 0 ||
        bind(udp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
      return false;
    listenPort = portOf(listener);
    udpPort = portOf(udp);
    loopback.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (connect(client, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) return false;
    clientPort = portOf(client);
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    struct stat st;
    if (fstat(listener, &st) != 0) return false;
    listenerInode = st.st_ino;
    return accepted >= 0;
  }
  ~OwnSockets() {
    for (int fd : {listener, client, accepted, udp})
      if (fd >= 0) close(fd);
  }
};

class ListingTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }
  Daemon daemon_;
};

// A child that waits, started after a look at the machine: a listing that has it was walked after
// that look. It dies with the test.
class MarkerChild {
 public:
  MarkerChild() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);  // the test died before the signal was asked for
      for (;;) pause();
    }
  }
  ~MarkerChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(ListingTest, ProcessesAreThoseOfPs) {
  const std::map<int, int> before = psProcesses();
  // The monitor keeps the list it walks each second and lists it without a new walk. Once a
  // listing has the child started after `before`, its walk began after `before` and ended
  // before `after`, so every process that lives from one to the other was seen by it. A loaded
  // machine can take seconds over a walk: the bound is generous.
  const MarkerChild marker;
  ASSERT_GT(marker.pid(), 0);
  RunResult listing;
  std::map<int, std::vector<std::string>> listed;
  Table table;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    listing = runClient({"list", "processes"});
    ASSERT_EQ(listing.exitStatus, 0) << listing.err;
    table = tableOf(listing.out, 6);
    listed.clear();
    for (const auto& row : table.rows) {
      ASSERT_EQ(row.size(), 6u);
      listed[std::stoi(row[0])] = row;
    }
  } while (!listed.count(marker.pid()) && std::chrono::steady_clock::now() < until);
  const std::map<int, int> after = psProcesses();
  ASSERT_TRUE(listed.count(marker.pid()))
      << "no listing within 120 s had the child " << marker.pid() << " started before it\n"
      << listing.out;
  EXPECT_EQ(std::stoi(listed[marker.pid()][1]), getpid());
  EXPECT_EQ(table.total, static_cast<int>(table.rows.size()));
  int stable = 0;
  for (const auto& [pid, ppid] : before) {
    const auto later = after.find(pid);
    if (later == after.end() || later->second != ppid) continue;
    ++stable;
    const auto found = listed.find(pid);
    ASSERT_NE(found, listed.end()) << "pid " << pid << " not listed\n" << listing.out;
    EXPECT_EQ(std::stoi(found->second[1]), ppid) << pid;
  }
  // Every process ps saw both times was looked for above, however few there are (a small PID
  // namespace shows only this test, the daemon and their children); among them at least
  // this test and the daemon's supervisor.
  for (const pid_t own : {getpid(), daemon_.pid()})
    EXPECT_TRUE(before.count(own) && after.count(own) && listed.count(own)) << "pid " << own;
  EXPECT_GE(stable, 2);
  // A listed process that ps saw neither time lived between the two looks only: no more of
  // them than the churn between the looks shows (builds of a busy machine start many).
  int unseen = 0, churn = 0;
  for (const auto& [pid, row] : listed)
    if (!before.count(pid) && !after.count(pid)) ++unseen;
  for (const auto& [pid, ppid] : before) churn += after.count(pid) ? 0 : 1;
  for (const auto& [pid, ppid] : after) churn += before.count(pid) ? 0 : 1;
  EXPECT_LE(unseen, 5 + churn) << listing.out;

  // This test's own row: user, working directory, program and command line.
  const auto self = listed.find(getpid());
  ASSERT_NE(self, listed.end());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(self->second[2], "root");
  EXPECT_EQ(self->second[3], cwd);
  // The arguments joined by blanks (the table's last cell keeps its trailing blanks trimmed).
  std::string arguments = readWholeFile("/proc/self/cmdline");
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  EXPECT_EQ(self->second[5], trimmed(arguments));
  char exe[4096];
  const ssize_t exeSize = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(exeSize, 0);
  EXPECT_EQ(self->second[4], std::string(exe, static_cast<size_t>(exeSize)));
}

TEST_F(ListingTest, AllUsersAreThoseOfGetent) {
  const RunResult listing = runClient({"list", "users", "-a"});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  const Table table = tableOf(listing.out, 6);
  std::vector<std::vector<std::string>> expected;
  for (const std::string& line : linesOf(run({"/usr/bin/getent", "passwd"}).out)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ':')) fields.push_back(field);
    if (line.back() == ':') fields.push_back("");
    ASSERT_EQ(fields.size(), 7u) << line;
    expected.push_back({fields[0], fields[2], fields[3], trimmed(fields[4]), fields[5], fields[6]});
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(table.rows, expected) << listing.out;
  EXPECT_EQ(table.total, static_cast<int>(expected.size()));
}

// Listening sockets and bound udp sockets move as other programs of the machine come and go
// (other tests' servers among them): the listing must hold every socket ss sees both before and
// after it, and no listening socket ss saw at neither look; the look is made again otherwise.
TEST_F(ListingTest, ListeningPortsAreThoseOfSs) {
  OwnSockets own;
  ASSERT_TRUE(own.open());
  bool matched = false;
  std::string why;
  // Other programs' sockets come and go, and a socket can be listed before its holder is known
  // (the process list it is matched with is walked at most once a second, and a loaded machine
  // stretches a walk): the listing is looked at again, within a generous bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int attempt = 0; !matched && (attempt < 8 || std::chrono::steady_clock::now() < until); ++attempt) {
    const SsSockets before = ssSockets();
    // Past one scan of the connection monitor (every two seconds), which the listings use.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const RunResult listening = runClient({"list", "listeningPorts"});
    const RunResult connections = runClient({"list", "connections", "-u"});
    const RunResult connections6 = runClient({"list", "connections", "-u6"});
    const SsSockets after = ssSockets();
    ASSERT_EQ(listening.exitStatus, 0) << listening.err;
    SsSockets stable;
    SsSockets seen;
    for (auto [one, other, both, either] :
         {std::tuple{&before.listening, &after.listening, &stable.listening, &seen.listening},
          std::tuple{&before.unconnected, &after.unconnected, &stable.unconnected, &seen.unconnected}}) {
      std::set_intersection(one->begin(), one->end(), other->begin(), other->end(), std::inserter(*both, both->end()));
      std::set_union(one->begin(), one->end(), other->begin(), other->end(), std::inserter(*either, either->end()));
    }
    const Table table = tableOf(listening.out, 9);
    SsSockets listed;
    bool ownRow = false;
    for (const auto& row : table.rows) {
      ASSERT_EQ(row.size(), 9u);
      const auto [address, port] = endpointOf(row[2]);
      listed.listening.emplace(baseProtocol(row[0]), address, port);
      if (row[0] == "tcp" && address == "127.0.0.1" && port == own.listenPort && row[4] != "0") {
        ownRow = true;
        EXPECT_EQ(row[3], "LISTEN");
        EXPECT_EQ(row[4], std::to_string(getpid()));
        EXPECT_EQ(row[5], "0");
        EXPECT_EQ(row[6], "root");
        EXPECT_EQ(row[7], std::to_string(own.listenerInode));
        EXPECT_EQ(row[8], "----");
      }
    }
    EXPECT_EQ(table.total, static_cast<int>(table.rows.size()));
    // Bound udp sockets are not listening ones for the daemon: they are connections in the
    // CLOSE state.
    for (const RunResult* udp : {&connections, &connections6})
      for (const auto& row : tableOf(udp->out, 10).rows)
        if (row.size() == 10 && row[4] == "CLOSE") {
          const auto [address, port] = endpointOf(row[2]);
          listed.unconnected.emplace(baseProtocol(row[0]), address, port);
        }
    if (!ownRow || !listed.unconnected.count({"udp", "127.0.0.1", own.udpPort})) {
      why = "own sockets not listed, or the listening one without its holder:\n" + listening.out + connections.out;
      continue;
    }
    if (!std::includes(listed.listening.begin(), listed.listening.end(), stable.listening.begin(),
                       stable.listening.end()) ||
        !std::includes(seen.listening.begin(), seen.listening.end(), listed.listening.begin(),
                       listed.listening.end())) {
      why = "listening sockets differ:\n" + listening.out + run({"/usr/bin/ss", "-ltnu"}).out;
      continue;
    }
    // ss lists the bound udp sockets; the connection listing also has the connected ones.
    matched = std::includes(listed.unconnected.begin(), listed.unconnected.end(), stable.unconnected.begin(),
                            stable.unconnected.end());
    if (!matched) why = "udp sockets differ:\n" + connections.out + connections6.out + run({"/usr/bin/ss", "-lnu"}).out;
  }
  EXPECT_TRUE(matched) << why;
}

TEST_F(ListingTest, ConnectionsNarrowedToTcpShowOnlyTcpRows) {
  OwnSockets own;
  ASSERT_TRUE(own.open());
  const std::string source = "127.0.0.1:" + std::to_string(own.clientPort);
  const std::string destination = "127.0.0.1:" + std::to_string(own.listenPort);
  std::vector<std::string> ownRow;
  Table table;
  // A socket can be listed before its owner is known: the process list it is matched with is
  // rescanned at most once per the process monitor's interval, so a later listing names it.
  const auto ownerKnown = [&] { return !ownRow.empty() && ownRow[5] != "0"; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int attempt = 0; !ownerKnown() && (attempt < 20 || std::chrono::steady_clock::now() < until); ++attempt) {
    const RunResult listing = runClient({"list", "connections", "-t"});
    ASSERT_EQ(listing.exitStatus, 0) << listing.err;
    table = tableOf(listing.out, 10);
    for (const auto& row : table.rows)
      if (row.size() == 10 && row[2] == source && row[3] == destination) ownRow = row;
    if (!ownerKnown()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(ownRow.empty());
  for (const auto& row : table.rows) EXPECT_EQ(row[0], "tcp");
  EXPECT_EQ(table.total, static_cast<int>(table.rows.size()));
  EXPECT_EQ(ownRow[4], "ESTABLISHED");
  EXPECT_EQ(ownRow[5], std::to_string(getpid()));
  EXPECT_EQ(ownRow[7], "root");

  // Unfiltered: the udp socket and the machine's IPv4 memberships (every interface that is up,
  // the loopback among them, is in the all-hosts group) come along.
  const RunResult all = runClient({"list", "connections"});
  ASSERT_EQ(all.exitStatus, 0) << all.err;
  const Table everything = tableOf(all.out, 10);
  std::set<std::string> protocols;
  for (const auto& row : everything.rows) protocols.insert(row[0]);
  EXPECT_TRUE(protocols.count("tcp"));
  EXPECT_TRUE(protocols.count("udp"));
  if (readWholeFile("/proc/net/igmp").find("E0000001") != std::string::npos) {
    EXPECT_TRUE(protocols.count("igmp")) << all.out;
  }
  EXPECT_GT(everything.rows.size(), table.rows.size());
}

TEST_F(ListingTest, PackagesAreTheInstalledOnesOfDpkgQuery) {
  const RunResult query =
      run({"/usr/bin/dpkg-query", "-W", "-f", "${Package}\\t${Architecture}\\t${db:Status-Status}\\t${Maintainer}\\n"});
  if (query.exitStatus != 0) GTEST_SKIP() << "no dpkg database";
  std::multiset<std::vector<std::string>> expected;
  for (const std::string& line : linesOf(query.out)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    fields.resize(4);
    // Packages removed, or of which only the configuration is left, are not installed.
    if (fields[2] == "not-installed" || fields[2] == "config-files") continue;
    expected.insert({fields[0], fields[1], fields[3]});
  }
  const RunResult listing = runClient({"list", "packages"});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  const Table table = tableOf(listing.out, 4);
  std::multiset<std::vector<std::string>> listed;
  for (const auto& row : table.rows) {
    ASSERT_EQ(row.size(), 4u);
    listed.insert({row[0], row[1], row[3]});
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(table.total, static_cast<int>(expected.size()));
}

// Debian's rpm package brings the program with an empty database: "rpm -qa --info" prints
// nothing and succeeds. The packages listed are dpkg's, and nothing failed: one INFO line says
// whose they are, and no ERROR, however often the list is asked for.
class EmptyRpmDatabaseTest : public EmptyDataDirectoryTest {};

TEST_F(EmptyRpmDatabaseTest, DpkgsPackagesAreListedWithoutAnError) {
  const RunResult query = run({"/usr/bin/dpkg-query", "-W", "-f", "${db:Status-Status}\\n"});
  if (query.exitStatus != 0) GTEST_SKIP() << "no dpkg database";
  int installed = 0;
  for (const std::string& state : linesOf(query.out)) installed += state != "not-installed" && state != "config-files";
  const StandInRpm rpm("#!/bin/sh\nexit 0\n");
  ASSERT_EQ(rpm.error(), "");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  for (int pass = 0; pass < 2; ++pass) {
    const RunResult listing = runClient({"list", "packages"});
    ASSERT_EQ(listing.exitStatus, 0) << listing.err;
    EXPECT_EQ(tableOf(listing.out, 4).total, installed) << listing.out;
  }
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log, "| INFO  | rpm lists no packages: the packages of the dpkg status file are listed\n"),
            1)
      << log;
  EXPECT_EQ(log.find("Failed to list the rpm packages"), std::string::npos) << log;
}

TEST_F(ListingTest, AUserWithoutPrivilegesIsRefused) {
  const RunResult listing = runClient({"list", "processes"}, asNobody());
  EXPECT_NE(listing.exitStatus, 0);
  EXPECT_EQ(listing.out.find("Total"), std::string::npos) << listing.out;
  EXPECT_NE(daemon_.log().find("| ERROR | Control request 18 refused for uid 65534"), std::string::npos)
      << daemon_.log();
}

}  // namespace

namespace {

// The other listings: each ends with its total, which counts its rows; groups and kernel
// modules are those the system itself lists.
TEST_F(ListingTest, EveryOtherListingEndsWithItsTotal) {
  struct Case {
    std::vector<std::string> arguments;
    size_t cells;
  } cases[] = {
      {{"list", "groups", "-a"}, 3}, {{"list", "groups"}, 3},   {{"list", "users"}, 6},
      {{"list", "crontabs"}, 7},     {{"list", "anacrons"}, 4}, {{"list", "kernelModules"}, 6},
      {{"list", "services"}, 3},
  };
  std::map<std::string, Table> tables;
  for (const Case& c : cases) {
    const RunResult listing = runClient(c.arguments);
    ASSERT_EQ(listing.exitStatus, 0) << c.arguments[1] << listing.err;
    const Table table = tableOf(listing.out, c.cells);
    EXPECT_EQ(table.total, static_cast<int>(table.rows.size())) << listing.out;
    tables[c.arguments[1] + (c.arguments.size() > 2 ? c.arguments[2] : "")] = table;
  }

  std::set<std::pair<std::string, std::string>> groups, listedGroups;
  for (const std::string& line : linesOf(run({"/usr/bin/getent", "group"}).out)) {
    const size_t first = line.find(':'), second = line.find(':', first + 1), third = line.find(':', second + 1);
    groups.emplace(line.substr(0, first), line.substr(second + 1, third - second - 1));
  }
  for (const auto& row : tables["groups-a"].rows) listedGroups.emplace(row[0], row[1]);
  EXPECT_EQ(listedGroups, groups);

  std::set<std::string> modules, listedModules;
  for (const std::string& line : linesOf(readWholeFile("/proc/modules")))
    modules.insert(line.substr(0, line.find(' ')));
  for (const auto& row : tables["kernelModules"].rows) listedModules.insert(row[0]);
  EXPECT_EQ(listedModules, modules);

  const RunResult autoruns = runClient({"list", "autorunList"});
  ASSERT_EQ(autoruns.exitStatus, 0) << autoruns.err;
  const size_t total = autoruns.out.rfind("Total : ");
  ASSERT_NE(total, std::string::npos);
  EXPECT_EQ(std::stoi(autoruns.out.substr(total + 8)), countOccurrences(autoruns.out, "| Command : "));
}

}  // namespace
