// One full autorun scan of this machine (about 3,600 package scripts under /var/lib/dpkg/info
// on a desktop install, plus the homes of its interactive accounts), as the monitor runs it
// every 30 s while it holds its lock. Nothing changes between two scans, so no event is built.
// Prints the median wall and CPU time of 20 scans. Goal: under 200 ms.
#include "foundation/SqliteEasy.h"
#include "monitors/AutorunMonitor.h"
#include "settings/SettingsDatabase.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char pattern[] = "/tmp/vexo-bench-autorun-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  SqliteEasy::initialize(false);
  SettingsDatabase settings;
  settings.open(directory + "/vexo_001.dat");
  // Marked as started before, so the first scan only fills the list.
  settings.setInt("Cloud.AutorunListMonitor.StartedOnceBefore", 1, true);
  AutorunMonitorOptions options;
  options.settings = &settings;
  options.publish = [](const nlohmann::json&, bool) {};
  options.startThread = false;
  options.hashFiles = false;
  AutorunMonitor monitor(options);
  std::vector<AutorunEntry> entries;
  monitor.getAutoruns(&entries, false);
  size_t files = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/var/lib/dpkg/info", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++files;

  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpuBefore = cpuMs();
    const auto begin = std::chrono::steady_clock::now();
    monitor.scan(false);
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    cpus.push_back(cpuMs() - cpuBefore);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("items listed: %zu; files in /var/lib/dpkg/info: %zu\n", entries.size(), files);
  std::printf("full scan   : median wall %.1f ms, cpu %.1f ms (goal: under 200 ms)\n", walls[walls.size() / 2],
              cpus[cpus.size() / 2]);
  settings.close();
  std::filesystem::remove_all(directory);
  return 0;
}
