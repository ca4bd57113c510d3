// The process monitor's steady scan (nothing changes between two scans) against one run of
// `ps -eo pid,ppid,uid,args`, with 2,000 sleeping children on top of what the machine runs.
// Prints the median wall and CPU time of 20 runs of each. Goal: a scan cheaper than one ps.
#include "foundation/SqliteEasy.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Figures {
    double wallMs;
    double cpuMs;
};

double cpuMsOf(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

Figures median(int runs, int cpuWho, const std::function<void()>& work)
{
    std::vector<double> walls, cpus;
    for (int i = 0; i < runs; ++i) {
        const double cpuBefore = cpuMsOf(cpuWho);
        const auto begin = std::chrono::steady_clock::now();
        work();
        walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        cpus.push_back(cpuMsOf(cpuWho) - cpuBefore);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void runPs()
{
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("ps", "ps", "-eo", "pid,ppid,uid,args", static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    const int children = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<pid_t> sleepers;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            sleepers.push_back(pid);
    }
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

    const Figures scan = median(20, RUSAGE_SELF, [&] { monitor.scan(false); });
    const Figures ps = median(20, RUSAGE_CHILDREN, runPs);
    std::printf("processes listed: %zu (children %zu)\n", list.size(), sleepers.size());
    std::printf("steady scan   : median wall %.1f ms, cpu %.1f ms\n", scan.wallMs, scan.cpuMs);
    std::printf("ps -eo ...    : median wall %.1f ms, cpu %.1f ms\n", ps.wallMs, ps.cpuMs);
    std::printf("scan / ps     : wall %.2f, cpu %.2f\n", scan.wallMs / ps.wallMs, scan.cpuMs / ps.cpuMs);

    for (pid_t pid : sleepers)
        kill(pid, SIGKILL);
    for (pid_t pid : sleepers)
        waitpid(pid, nullptr, 0);
    settings.close();
    std::filesystem::remove_all(directory);
    return 0;
}
