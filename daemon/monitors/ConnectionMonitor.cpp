#include "monitors/ConnectionMonitor.h"

#include "foundation/Log.h"
#include "foundation/SystemRoot.h"
#include "foundation/UserLines.h"
#include "monitors/ProcessesMonitor.h"
#include "settings/SettingsDatabase.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

constexpr EventTrigger kTriggerCreateConnection = 10;
constexpr EventTrigger kTriggerDisconnectConnection = 12;
constexpr EventTrigger kTriggerSeen = 19;

// A socket table larger than this is not believed: its sockets are kept as the last scan saw
// them rather than read in part (a cut table would report the rest as closed).
constexpr size_t kSocketTableLimit = size_t(256) << 20;
constexpr size_t kMulticastTableLimit = size_t(16) << 20;
constexpr size_t kUserNameLimit = 255;

struct TableRead {
  SocketProtocol protocol = kSocketTcp;
  int32_t family = 4;
  bool read = false;
  std::vector<ConnectionRecord> records;
};

bool readProcNetTable(const std::string& name, size_t limit, std::string& text) {
  if (!readSystemFile("/proc/net/" + name, text, limit + 1) || text.size() > limit) {
    std::fprintf(stderr, "%s | ERROR | Error opening file: /proc/net/%s\n", logTimestamp(), name.c_str());
    return false;
  }
  return true;
}

// Positions of a list's records by inode, each taken at most once: the first record of an
// inode that is still there is the one a new record matches.
template <class Record>
class InodeIndex {
 public:
  explicit InodeIndex(const std::vector<Record>& records) : taken_(records.size(), false) {
    for (size_t i = 0; i < records.size(); ++i) positions_[records[i].inode].push_back(i);
  }
  // Takes the first untaken record of the inode and says where it is; nothing when there is none.
  std::optional<size_t> take(uint64_t inode) {
    auto found = positions_.find(inode);
    if (found == positions_.end()) return std::nullopt;
    for (size_t position : found->second) {
      if (!taken_[position]) {
        taken_[position] = true;
        return position;
      }
    }
    return std::nullopt;
  }
  void takeAt(size_t position) { taken_[position] = true; }
  bool taken(size_t position) const { return taken_[position]; }

 private:
  std::unordered_map<uint64_t, std::vector<size_t>> positions_;
  std::vector<bool> taken_;
};

}  // namespace

ConnectionMonitor& ConnectionMonitor::instance() {
  static ConnectionMonitor monitor;
  return monitor;
}

ConnectionMonitor::ConnectionMonitor(const ConnectionMonitorOptions& options)
    : options_(options),
      socketThrottle_(options.socketScanInterval),
      multicastThrottle_(options.multicastScanInterval) {
  scan(true);
  scanMulticastGroups(true);
  markStartedOnceBefore(options_.settings != nullptr ? options_.settings : SettingsDatabase::instance(),
                        kConnectionMonitorStartedKey);
  if (options_.startThread)
    thread_.start("ConnectionMonitor", std::min(options_.socketScanInterval, options_.multicastScanInterval),
                  [this] { threadPass(); });
}

ConnectionMonitor::~ConnectionMonitor() { stop(); }

void ConnectionMonitor::stop() { thread_.stop(); }

bool ConnectionMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool ConnectionMonitor::pause() { return switchPause(paused_, true, mutex_); }

void ConnectionMonitor::threadPass() {
  if (paused_) return;
  scan(false);
  scanMulticastGroups(false);
}

std::string ConnectionMonitor::interfaceNameOfAddress(const std::string& text, int32_t family) {
  if (text == "0.0.0.0" || text == "::") return "any";
  return InterfaceAddresses::fetch().nameOfAddress(text, family);
}

std::string ConnectionMonitor::interfaceNameOfIpv4(const uint8_t* address, int32_t) {
  return interfaceNameOfAddress(addressText(address, 4), 4);
}

std::string ConnectionMonitor::interfaceNameOfIpv6(const uint8_t* address, int32_t) {
  return InterfaceAddresses::fetch().nameOfIpv6(address);
}

TrafficDirection ConnectionMonitor::directionOf(const ConnectionRecord& record) const {
  return listeningPorts_.count({record.protocol, record.family, record.localPort}) != 0 ? kTrafficIncoming
                                                                                        : kTrafficOutgoing;
}

void ConnectionMonitor::resolveAccount(ConnectionRecord& record, std::map<int32_t, std::string>& names,
                                       std::set<int32_t>& unknownReported) const {
  auto known = names.find(record.uid);
  if (known == names.end()) {
    std::string name;
    const bool found =
        options_.accountName ? options_.accountName(record.uid, name) : accountNameOfUid(record.uid, name);
    known = names.emplace(record.uid, found ? name.substr(0, kUserNameLimit) : std::string()).first;
  }
  if (!known->second.empty()) {
    record.userName = known->second;
    return;
  }
  record.userName = "UNKNOWN";
  // Any local user can open sockets under a uid without an account (a container's), and under
  // as many such uids as their container maps: one line per uid and scan says as much as one
  // per socket, and the lines of all of them are one kind that no known user is charged with,
  // once a second at most with the count held back.
  if (unknownReported.insert(record.uid).second)
    logUserLine(kUnknownUser, "unknown socket owner", "ERROR", "couldnt get username UID : %d\n", record.uid);
}

bool ConnectionMonitor::scan(bool initial) {
  if (!socketThrottle_.due()) return true;
  // One scan at a time from here, so a scan that read the tables earlier can never replace
  // the lists after one that read them later.
  std::lock_guard<std::mutex> scanning(scanMutex_);
  if (!socketThrottle_.due()) return true;
  const InterfaceAddresses interfaces = InterfaceAddresses::fetch();
  std::vector<TableRead> tables;
  for (int32_t family : {4, 6}) {
    for (SocketProtocol protocol : {kSocketTcp, kSocketUdp, kSocketRaw}) {
      TableRead table;
      table.protocol = protocol;
      table.family = family;
      std::string text;
      if (readProcNetTable(procNetFileName(protocol, family), kSocketTableLimit, text)) {
        table.read = true;
        table.records = parseSocketTable(text, protocol, family, interfaces);
      }
      tables.push_back(std::move(table));
    }
  }

  // The processes after the tables: a socket read is then already among its holder's
  // descriptors when the processes are swept, so a socket opened during the scan is not
  // reported without its owner.
  std::vector<ProcessRecord> processes;
  ProcessesMonitor& processMonitor = options_.processes != nullptr ? *options_.processes : ProcessesMonitor::instance();
  processMonitor.getProcessList(&processes, true);
  // Owners and parents through maps built once; the first process that lists an inode (or
  // has a pid) is the one taken, as a search of the list from its start would find.
  std::unordered_map<uint64_t, size_t> ownerOfInode;
  std::unordered_map<int32_t, size_t> processOfPid;
  for (size_t i = 0; i < processes.size(); ++i) {
    processOfPid.emplace(processes[i].pid, i);
    for (uint64_t inode : processes[i].socketInodes) ownerOfInode.emplace(inode, i);
  }
  // A record's owner is copied into every socket it holds; its own inode list, which nothing
  // reads from there, would make that copy grow with the square of the sockets one process holds.
  for (ProcessRecord& process : processes) process.socketInodes = std::vector<uint64_t>();

  std::lock_guard<std::mutex> lock(mutex_);
  // Directions need every listening port of this scan before the first event, and those of
  // the last scan for sockets reported gone along with their listener.
  std::set<PortKey> ports;
  for (const ListeningSocketRecord& record : listeningSockets_)
    ports.insert({record.protocol, record.family, record.localPort});
  for (const TableRead& table : tables)
    for (const ConnectionRecord& record : table.records)
      if (record.state == kTcpStateListen) ports.insert({record.protocol, record.family, record.localPort});
  listeningPorts_ = std::move(ports);

  const bool quiet =
      initial && startedOnceBefore(options_.settings != nullptr ? options_.settings : SettingsDatabase::instance(),
                                   kConnectionMonitorStartedKey);
  const EventTrigger newTrigger = initial ? kTriggerSeen : kTriggerCreateConnection;
  InodeIndex<ConnectionRecord> oldSockets(sockets_);
  InodeIndex<ListeningSocketRecord> oldListening(listeningSockets_);
  std::vector<ConnectionRecord> freshSockets;
  std::vector<ListeningSocketRecord> freshListening;
  std::map<int32_t, std::string> accountNames;
  std::set<int32_t> unknownReported;

  for (TableRead& table : tables) {
    if (!table.read) {
      // A table that cannot be read says nothing about its sockets: they stay as the
      // last scan saw them, and nothing is reported for them.
      for (size_t i = 0; i < sockets_.size(); ++i)
        if (sockets_[i].protocol == table.protocol && sockets_[i].family == table.family) {
          oldSockets.takeAt(i);
          freshSockets.push_back(sockets_[i]);
        }
      for (size_t i = 0; i < listeningSockets_.size(); ++i)
        if (listeningSockets_[i].protocol == table.protocol && listeningSockets_[i].family == table.family) {
          oldListening.takeAt(i);
          freshListening.push_back(listeningSockets_[i]);
        }
      continue;
    }
    for (ConnectionRecord& record : table.records) {
      resolveAccount(record, accountNames, unknownReported);
      const auto owner = ownerOfInode.find(record.inode);
      if (owner != ownerOfInode.end()) {
        record.owner = processes[owner->second];
        if (auto parent = processOfPid.find(record.owner.ppid); parent != processOfPid.end())
          record.ownerParent = processes[parent->second];
      }
      // A socket still listed whose holder this sweep did not find keeps the holder found
      // before: the tables are read before the processes are walked, so a holder that closes
      // the socket or is killed in between leaves it listed with nobody holding it, and its end
      // would otherwise be reported with nobody behind it.
      const auto keepEarlierOwner = [&](auto& fresh, const auto& earlier) {
        if (owner == ownerOfInode.end() && record.inode != 0) {
          fresh.owner = earlier.owner;
          fresh.ownerParent = earlier.ownerParent;
        }
      };
      if (record.state == kTcpStateListen) {
        freshListening.emplace_back(record);
        const std::optional<size_t> earlier = oldListening.take(record.inode);
        if (earlier) keepEarlierOwner(freshListening.back(), listeningSockets_[*earlier]);
        if (!quiet && !earlier) publishListeningSocketEvent(freshListening.back(), newTrigger);
      } else {
        freshSockets.push_back(record);
        const std::optional<size_t> earlier = oldSockets.take(record.inode);
        if (earlier) keepEarlierOwner(freshSockets.back(), sockets_[*earlier]);
        if (!quiet && !earlier) publishSocketEvent(freshSockets.back(), newTrigger);
      }
    }
  }
  if (!quiet) {
    for (size_t i = 0; i < sockets_.size(); ++i)
      if (!oldSockets.taken(i)) publishSocketEvent(sockets_[i], kTriggerDisconnectConnection);
    for (size_t i = 0; i < listeningSockets_.size(); ++i)
      if (!oldListening.taken(i)) publishListeningSocketEvent(listeningSockets_[i], kTriggerDisconnectConnection);
  }
  sockets_ = std::move(freshSockets);
  listeningSockets_ = std::move(freshListening);
  socketThrottle_.markScanned();
  return true;
}

bool ConnectionMonitor::scanMulticastGroups(bool) {
  if (!multicastThrottle_.due()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MulticastGroupRecord> fresh;
  MulticastGroupRecord buffer;
  std::string text;
  // A table that cannot be read, or a bogus igmp line, abandons the scan: the memberships
  // stay as they were and the next pass tries again.
  if (!readProcNetTable("igmp", kMulticastTableLimit, text) || !parseIgmpTable(text, buffer, fresh)) return true;
  if (!readProcNetTable("igmp6", kMulticastTableLimit, text)) return true;
  parseIgmp6Table(text, buffer, fresh);
  multicastGroups_ = std::move(fresh);
  multicastThrottle_.markScanned();
  return true;
}

bool ConnectionMonitor::getListeningSockets(std::vector<ListeningSocketRecord>* output, bool refresh) {
  return copyList(
      output, refresh, [this] { scan(false); }, mutex_, listeningSockets_);
}

bool ConnectionMonitor::getConnections(std::vector<ConnectionRecord>* output,
                                       const std::vector<SocketProtocol>& protocols,
                                       const std::vector<int32_t>& families, bool refresh) {
  if (output == nullptr) return false;
  if (refresh) scan(false);
  std::lock_guard<std::mutex> lock(mutex_);
  output->clear();
  for (int32_t family : families)
    for (SocketProtocol protocol : protocols)
      for (const ConnectionRecord& record : sockets_)
        if (record.family == family && record.protocol == protocol) output->push_back(record);
  return true;
}

bool ConnectionMonitor::getMulticastGroups(std::vector<MulticastGroupRecord>* output, bool refresh) {
  if (output == nullptr) return false;
  if (refresh) scanMulticastGroups(false);
  std::lock_guard<std::mutex> lock(mutex_);
  output->clear();
  for (int32_t family : {4, 6})
    for (const MulticastGroupRecord& record : multicastGroups_)
      if (record.family == family) output->push_back(record);
  return true;
}
