// The process monitor's steady scan (nothing changes between two scans) against one run of
// `ps -eo pid,ppid,uid,args`, with 2,000 sleeping children on top of what the machine runs.
// Prints the median wall and CPU time of 20 runs of each. Goal: a scan cheaper than one ps.
#include "foundation/SqliteEasy.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "settings/SettingsDatabase.h"
#include "support/ChildTiming.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void runPs() {
  char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-eo"), const_cast<char*>("pid,ppid,uid,args"),
                        nullptr};
  bench::runQuietly(argv);
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<pid_t> sleepers = bench::startSleepers(children);
  // Let every child reach its exec before the first scan.
  sleep(2);

  char pattern[] = "/tmp/vexo-bench-procmon-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  SqliteEasy::initialize(false);
  SettingsDatabase settings;
  settings.open(directory + "/vexo_001.dat");
  ProcessGuidTable guids(directory + "/processGuids", &settings);
  ProcessesMonitorOptions options;
  options.guids = &guids;
  options.startThread = false;
  options.hashExecutables = false;
  options.interval = std::chrono::milliseconds(0);
  ProcessesMonitor monitor(options);
  std::vector<ProcessRecord> list;
  monitor.getProcessList(&list, false);

  const bench::Figures scan = bench::median(20, RUSAGE_SELF, [&] { monitor.scan(false); });
  const bench::Figures ps = bench::median(20, RUSAGE_CHILDREN, runPs);
  std::printf("processes listed: %zu (children %zu)\n", list.size(), sleepers.size());
  std::printf("steady scan   : median wall %.1f ms, cpu %.1f ms\n", scan.wallMs, scan.cpuMs);
  std::printf("ps -eo ...    : median wall %.1f ms, cpu %.1f ms\n", ps.wallMs, ps.cpuMs);
  std::printf("scan / ps     : wall %.2f, cpu %.2f\n", scan.wallMs / ps.wallMs, scan.cpuMs / ps.cpuMs);

  bench::endSleepers(sleepers);
  settings.close();
  std::filesystem::remove_all(directory);
  return 0;
}
