// One socket scan of the connection monitor against one run of `ss -tuanp`, with 2,000 sleeping
// children and 10,000 loopback TCP sockets (5,000 connected pairs held by this program) on top
// of what the machine runs. Prints the median wall and CPU time of 20 runs of each, for a scan
// that sweeps /proc for the owners itself and for one that takes the process monitor's list as
// its thread left it. Goal: a scan cheaper than one ss.
#include "foundation/SqliteEasy.h"
#include "monitors/ConnectionMonitor.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "settings/SettingsDatabase.h"
#include "support/ChildTiming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void runSs() {
  char* const argv[] = {const_cast<char*>("ss"), const_cast<char*>("-tuanp"), nullptr};
  bench::runQuietly(argv);
}

// Connected loopback pairs: a listener, then `pairs` clients and their accepted ends.
std::vector<int> openPairs(int pairs) {
  std::vector<int> fds;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fds;
  fds.push_back(listener);
  for (int i = 0; i < pairs; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      break;
    }
    fds.push_back(client);
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted >= 0) fds.push_back(accepted);
  }
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int sockets = argc > 2 ? std::atoi(argv[2]) : 10000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(sockets) + 1024);
  setrlimit(RLIMIT_NOFILE, &files);

  const std::vector<pid_t> sleepers = bench::startSleepers(children);
  const std::vector<int> fds = openPairs(sockets / 2);
  // Let every child reach its exec before the first scan.
  sleep(2);

  char pattern[] = "/tmp/vexo-bench-connmon-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  SqliteEasy::initialize(false);
  SettingsDatabase settings;
  settings.open(directory + "/vexo_001.dat");
  settings.setInt(kConnectionMonitorStartedKey, 1, true);
  ProcessGuidTable guids(directory + "/processGuids", &settings);

  auto run = [&](std::chrono::milliseconds processInterval) {
    ProcessesMonitorOptions processOptions;
    processOptions.guids = &guids;
    processOptions.startThread = false;
    processOptions.hashExecutables = false;
    processOptions.interval = processInterval;
    ProcessesMonitor processes(processOptions);
    ConnectionMonitorOptions options;
    options.guids = &guids;
    options.settings = &settings;
    options.processes = &processes;
    options.startThread = false;
    options.hashExecutables = false;
    options.socketScanInterval = std::chrono::milliseconds(0);
    ConnectionMonitor monitor(options);
    std::vector<ConnectionRecord> listed;
    monitor.getConnections(&listed, {kSocketTcp, kSocketUdp, kSocketRaw}, {4, 6}, false);
    const bench::Figures figures = bench::median(20, RUSAGE_SELF, [&] { monitor.scan(false); });
    return std::make_pair(figures, listed.size());
  };
  const auto [sweeping, listed] = run(std::chrono::milliseconds(0));
  const auto [listTaken, unused] = run(std::chrono::hours(1));
  (void)unused;
  const bench::Figures ss = bench::median(20, RUSAGE_CHILDREN, runSs);

  std::printf("sockets listed: %zu (own %zu), children %zu\n", listed, fds.size(), sleepers.size());
  std::printf("scan, sweeping /proc      : median wall %.1f ms, cpu %.1f ms\n", sweeping.wallMs, sweeping.cpuMs);
  std::printf("scan, process list taken  : median wall %.1f ms, cpu %.1f ms\n", listTaken.wallMs, listTaken.cpuMs);
  std::printf("ss -tuanp                 : median wall %.1f ms, cpu %.1f ms\n", ss.wallMs, ss.cpuMs);
  std::printf("sweeping scan / ss        : wall %.2f, cpu %.2f\n", sweeping.wallMs / ss.wallMs,
              sweeping.cpuMs / ss.cpuMs);
  std::printf("list-taken scan / ss      : wall %.2f, cpu %.2f\n", listTaken.wallMs / ss.wallMs,
              listTaken.cpuMs / ss.cpuMs);

  for (int fd : fds) close(fd);
  bench::endSleepers(sleepers);
  settings.close();
  std::filesystem::remove_all(directory);
  return 0;
}
