#pragma once

#include "cloud/EventHeader.h"
#include "cloud/EventRecords.h"
#include "monitors/MonitorFrame.h"
#include "monitors/SocketTables.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class EventPublisher;
class ProcessGuidTable;
class ProcessesMonitor;
class SettingsDatabase;

inline constexpr const char* kConnectionMonitorStartedKey = "Cloud.ConnectionListMonitor.StartedOnceBefore";

struct ConnectionMonitorOptions {
  // Null: the process-wide cloud client, looked up at each event.
  EventPublisher* cloudClient = nullptr;
  // Null: the process-wide GUID table.
  ProcessGuidTable* guids = nullptr;
  // Null: the process-wide settings database (the first-start key).
  SettingsDatabase* settings = nullptr;
  // Null: the process-wide process monitor, whose list names the sockets' owners.
  ProcessesMonitor* processes = nullptr;
  // The account name of a uid; false when it has none. Empty: the password database.
  std::function<bool(int32_t uid, std::string& name)> accountName;
  bool startThread = true;
  // Digests of owners' executables through the file hash cache.
  bool hashExecutables = true;
  std::chrono::milliseconds socketScanInterval{2000};
  std::chrono::milliseconds multicastScanInterval{2000};
};

// The machine's sockets, each with the process that holds it, that process's parent and the
// account of its uid, and the interfaces' multicast memberships, rescanned every 2 seconds.
// A socket that comes or goes (known by its inode) becomes a network event for the cloud
// client; on the first start ever, every socket is announced as seen.
class ConnectionMonitor {
 public:
  static ConnectionMonitor& instance();

  // Runs the first socket and multicast scans, marks the first start, then starts the thread.
  explicit ConnectionMonitor(const ConnectionMonitorOptions& options = ConnectionMonitorOptions());
  // Stops the thread (waking its sleep), so the exit never waits for ever.
  ~ConnectionMonitor();
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  bool scan(bool initial);
  bool scanMulticastGroups(bool initial);
  bool resume();
  bool pause();
  bool getListeningSockets(std::vector<ListeningSocketRecord>* output, bool refresh);
  // The sockets of each family in the given order, within it of each protocol in order.
  bool getConnections(std::vector<ConnectionRecord>* output, const std::vector<SocketProtocol>& protocols,
                      const std::vector<int32_t>& families, bool refresh);
  // Family 4 memberships, then family 6.
  bool getMulticastGroups(std::vector<MulticastGroupRecord>* output, bool refresh);

  // Under the monitor lock, from a scan.
  void publishListeningSocketEvent(const ListeningSocketRecord& record, EventTrigger trigger);
  void publishSocketEvent(const ConnectionRecord& record, EventTrigger trigger);

  // Each look-up fetches the interface addresses anew; a scan takes them once instead.
  static std::string interfaceNameOfAddress(const std::string& text, int32_t family);
  static std::string interfaceNameOfIpv4(const uint8_t* address, int32_t family);
  static std::string interfaceNameOfIpv6(const uint8_t* address, int32_t family);

  // Ends the thread; the monitor stays usable through its getters.
  void stop();

 private:
  using PortKey = std::tuple<SocketProtocol, int32_t, int32_t>;  // protocol, family, port

  void threadPass();
  // Incoming for a socket on a port some socket of its protocol and family listens on.
  TrafficDirection directionOf(const ConnectionRecord& record) const;
  void resolveAccount(ConnectionRecord& record, std::map<int32_t, std::string>& names,
                      std::set<int32_t>& unknownReported) const;

  ConnectionMonitorOptions options_;
  std::mutex scanMutex_;  // one socket scan at a time; taken before the process monitor's
  std::mutex mutex_;      // the three lists, `paused_` and a scan's comparison
  std::vector<ConnectionRecord> sockets_;
  std::vector<ListeningSocketRecord> listeningSockets_;
  std::vector<MulticastGroupRecord> multicastGroups_;
  // Ports listened on at the last scan and the one under way, for the directions.
  std::set<PortKey> listeningPorts_;
  ScanThrottle socketThrottle_;
  ScanThrottle multicastThrottle_;
  std::atomic<bool> paused_{false};
  MonitorThread thread_;
};

// The event's protocol code: TCP4/TCP6, UDP4/UDP6; raw sockets (and anything else) 6, "Other".
IpProtocol ipProtocolCode(SocketProtocol protocol, int32_t family);
