// One full autorun scan of this machine (about 3,600 package scripts under /var/lib/dpkg/info
// on a desktop install, plus the homes of its interactive accounts), as the monitor runs it
// every 30 s. Nothing changes between two scans, so no event is built. Prints the median wall
// and CPU time of 20 scans. Goal: under 200 ms.
// Then the same with two hostile homes beside the machine's: one with 300,000 empty files in its
// autostart folder, the other with a desktop entry of 34 paths of 24,000 components and one of
// four lines that each name a file some 3,000 times. Goal: under 2 s a scan, whatever they hold.
#include "foundation/SqliteEasy.h"
#include "monitors/AutorunMonitor.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;

// A home under `directory` for the user, with its autostart folder; the folder's path.
std::string makeHome(const std::string& directory, const std::string& name, uid_t user) {
  // The user reaches the home only through folders they may search.
  chmod(directory.c_str(), 0755);
  const std::string home = directory + "/" + name;
  const std::string autostart = home + "/.config/autostart";
  std::filesystem::create_directories(autostart);
  for (std::filesystem::path at = autostart; at.string().size() >= home.size(); at = at.parent_path())
    (void)!chown(at.c_str(), user, user);
  return autostart;
}

void writeAs(const std::string& path, const std::string& content, uid_t user) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, content.data(), content.size());
  (void)!fchown(fd, user, user);
  ::close(fd);
}

// Two hostile homes: nobody's with 300,000 empty files, the other's with the desktop entries.
std::vector<AutorunAccount> makeHostileHomes(const std::string& directory) {
  const std::string flood = makeHome(directory, "nobody", kNobody);
  for (int i = 0; i < 300000; ++i) writeAs(flood + "/e" + std::to_string(i), "", kNobody);
  const std::string lines = makeHome(directory, "other", kOther);
  std::string path = directory;
  while (path.size() < 60 * 1000) path += "/other/..";
  std::string longPaths;
  for (int i = 0; i < 34; ++i) longPaths += path + "\n";
  writeAs(lines + "/x.desktop", longPaths, kOther);
  std::string line = "Exec=";
  while (line.size() < 32 * 1024) line += "/etc/issue ";
  writeAs(lines + "/m.desktop", line + "\n" + line + "\n" + line + "\n" + line + "\n", kOther);
  return {{directory + "/nobody", kNobody}, {directory + "/other", kOther}};
}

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

  const std::vector<AutorunAccount> hostile = makeHostileHomes(directory);
  AutorunMonitorOptions withHome = options;
  withHome.accounts = [&](std::vector<AutorunAccount>& accounts) {
    accounts = hostile;
    return true;
  };
  AutorunMonitor besideHomes(withHome);
  walls.clear();
  cpus.clear();
  for (int i = 0; i < std::min(runs, 5); ++i) {
    const double cpuBefore = cpuMs();
    const auto begin = std::chrono::steady_clock::now();
    besideHomes.scan(false);
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    cpus.push_back(cpuMs() - cpuBefore);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  besideHomes.getAutoruns(&entries, false);
  std::printf("hostile homes: median wall %.1f ms, cpu %.1f ms, %zu items (goal: under 2 s)\n", walls[walls.size() / 2],
              cpus[cpus.size() / 2], entries.size());
  settings.close();
  std::filesystem::remove_all(directory);
  return 0;
}
