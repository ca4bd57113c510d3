// The fanotify guard's cost to an opener, on a loop-mounted ext4 image in a private mount
// namespace of its own (the guard is confined to that image, so its filesystem mark reaches no
// other file system). A plain program printing its own figures:
//   sudo bench_fanotify_guard
// Per round, in turn: no guard at all, the guard vetting (allow-all verdict), the guard stopped,
// and fapolicyd (allow-all rule, run inside this namespace only: tmpfs over its configuration and
// state directories, mount marks). Each is measured on 2,000 small files that were opened once
// before (for the guard: answered allow), as
//   1. one process: open + read + close of every file, per-open p50 and p99 and the mean;
//   2. 8 processes at once, each over every file: the mean per open.
// Rounds alternate, so a change in the machine's load falls on every configuration alike; the
// figures are the medians over the rounds, with ratios to no guard. Goal: the vetting guard's
// single-process mean at most 1.15x no guard. The load average is printed before and after.
// Last, first opens of fresh files (each goes to a worker and the verdict) and a burst of 10,000
// opens from 100 processes behind a 2 ms verdict (openers wait; none is let through).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protection/FanotifyAccessGuard.h"
#include "protection/FileChangeDispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 2000;
std::atomic<int> verdictDelayMs{0};

int32_t allowAll(const AccessEvent&)
{
    if (verdictDelayMs.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(verdictDelayMs.load()));
    return 0;
}

// Runs body in a grandchild and waits for it: the guard lets its own process and the helpers it
// spawned through unvetted, so the measured opens are made one generation further down.
template <typename Body>
void inGrandchild(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            body();
            _exit(0);
        }
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

// One open + read + close of each file, `rounds` times over, in `processes` grandchildren at
// once; the microseconds of every open + read + close, all processes together.
std::vector<double> timedOpens(const std::string& dir, int files, int rounds, int processes = 1)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::vector<double> times;
    std::thread reader([&] {
        double buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            times.insert(times.end(), buffer, buffer + n / static_cast<ssize_t>(sizeof(double)));
    });
    std::vector<std::thread> runners;
    for (int p = 0; p < processes; ++p)
        runners.emplace_back([&] {
            inGrandchild([&] {
                close(fds[0]);
                std::vector<double> own;
                own.reserve(static_cast<size_t>(rounds) * files);
                char bytes[256];
                for (int r = 0; r < rounds; ++r)
                    for (int i = 0; i < files; ++i) {
                        const std::string file = dir + "/f" + std::to_string(i);
                        const auto start = Clock::now();
                        const int fd = ::open(file.c_str(), O_RDONLY);
                        if (fd >= 0) {
                            (void)!read(fd, bytes, sizeof bytes);
                            close(fd);
                        }
                        own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    }
                // Whole doubles per write: a pipe write of at most 4096 bytes is never split.
                for (size_t at = 0; at < own.size(); at += 512) {
                    const size_t count = std::min<size_t>(512, own.size() - at);
                    if (write(fds[1], own.data() + at, count * sizeof(double)) < 0)
                        _exit(1);
                }
            });
        });
    for (std::thread& runner : runners)
        runner.join();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    std::sort(times.begin(), times.end());
    return times;
}

double p50(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() / 2]; }
double p99(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() * 99 / 100]; }
double mean(const std::vector<double>& times)
{
    double sum = 0;
    for (double t : times)
        sum += t;
    return times.empty() ? 0 : sum / static_cast<double>(times.size());
}
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* label, const std::vector<double>& times)
{
    if (times.empty()) {
        std::printf("%-34s no figures\n", label);
        return;
    }
    std::printf("%-34s p50 %7.2f us   p99 %7.2f us   (%zu opens)\n", label, p50(times), p99(times), times.size());
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char kFapolicyd[] = "/usr/sbin/fapolicyd";

// fapolicyd started in this namespace with an allow-all rule; its configuration, state and logs
// go to tmpfs mounts that only this namespace sees. The pid once it listens, else -1 (and why).
pid_t startFapolicyd(const std::string& logPath, std::string& why)
{
    static bool laid = false;
    for (const char* dir : {"/etc/fapolicyd", "/run/fapolicyd", "/var/lib/fapolicyd", "/var/log"})
        if (!laid && (!std::filesystem::is_directory(dir) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)) {
            why = std::string("cannot lay tmpfs over ") + dir;
            return -1;
        }
    laid = true;
    // Mount marks only (a file-system mark would reach past this namespace); runs as root so that
    // the death signal set below survives.
    std::ofstream("/etc/fapolicyd/fapolicyd.conf")
        << "permissive = 0\nnice_val = 0\nq_size = 640\nuid = root\ngid = root\ndo_stat_report = 0\n"
           "detailed_report = 0\ndb_max_size = 50\nsubj_cache_size = 1549\nobj_cache_size = 8191\n"
           "watch_fs = ext4\ntrust = file\nintegrity = none\nrpm_sha256_only = 0\nallow_filesystem_mark = 0\n";
    std::ofstream("/etc/fapolicyd/compiled.rules") << "allow perm=any all : all\n";
    std::ofstream("/etc/fapolicyd/fapolicyd.trust");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execl(kFapolicyd, kFapolicyd, "--debug-deny", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (readText(logPath).find("Starting to listen for events") == std::string::npos) {
        if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
            why = "it did not start listening: " + readText(logPath);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Its marks must all be mount marks, on this namespace's mounts.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
        const std::string info = readText(entry.path());
        if (info.find("fanotify sdev:") != std::string::npos || info.find("fanotify ino:") != std::string::npos) {
            why = "it placed a mark that is not a mount mark";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
    }
    return pid;
}

void stopFapolicyd(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Figures {
    std::vector<double> single;
    std::vector<double> p50s, p99s, means, crowdMeans;
};

void measure(Figures& figures, const std::string& dir)
{
    timedOpens(dir, kFiles, 1);  // every file opened once: answered allow, in the page cache
    const std::vector<double> single = timedOpens(dir, kFiles, 3);
    figures.p50s.push_back(p50(single));
    figures.p99s.push_back(p99(single));
    figures.means.push_back(mean(single));
    figures.crowdMeans.push_back(mean(timedOpens(dir, kFiles, 1, 8)));
}

std::string loadAverage()
{
    std::string text = readText("/proc/loadavg");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (private mount namespace, loop mount)\n");
        return 1;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("namespace");
        return 1;
    }
    char pattern[] = "/tmp/vexo-bench-fanotify-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string base = pattern;
    const std::string mnt = base + "/mnt";
    std::filesystem::create_directories(mnt);
    const std::string make = "truncate -s 64M " + base + "/img && mkfs.ext4 -q -F -N 30000 " + base +
                             "/img >/dev/null 2>&1 && mount -o loop " + base + "/img " + mnt;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cannot loop-mount an image\n");
        return 1;
    }
    for (const char* dir : {"warm", "fresh", "burst"}) {
        std::filesystem::create_directories(mnt + "/" + dir);
        for (int i = 0; i < (std::string(dir) == "burst" ? 10000 : kFiles); ++i)
            std::ofstream(mnt + "/" + dir + "/f" + std::to_string(i)) << "small clean file " << i << "\n";
    }
    std::printf("load average before: %s (%u processors)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);

    // The guard's log lines would only disturb the figures.
    std::fflush(stderr);
    const int savedErr = dup(2);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(quiet, 2);
    FileChangeDispatcher dispatcher({});
    FanotifyGuardOptions options;
    options.mountPrefix = mnt;
    options.dispatcher = &dispatcher;
    AccessVerdictFn slot = allowAll;
    const bool peerInstalled = access(kFapolicyd, X_OK) == 0;
    std::string why = peerInstalled ? "" : "not installed";

    enum { kNone, kActive, kStopped, kPeer, kConfigurations };
    const char* const names[kConfigurations] = {"no guard", "guard vetting", "guard stopped", "fapolicyd"};
    Figures figures[kConfigurations];
    bool ready = true;
    for (int round = 0; round < rounds && ready; ++round) {
        measure(figures[kNone], mnt + "/warm");
        {
            FanotifyAccessGuard guard(options);
            guard.init(&slot);
            ready = guard.waitUntilReady(std::chrono::seconds(10)) && guard.blocksOnOpen();
            if (!ready)
                break;
            guard.start();
            measure(figures[kActive], mnt + "/warm");
            guard.stop();
            measure(figures[kStopped], mnt + "/warm");
            guard.finalize();
        }
        if (why.empty()) {
            const pid_t peer = startFapolicyd(base + "/fapolicyd.log", why);
            if (peer > 0) {
                measure(figures[kPeer], mnt + "/warm");
                stopFapolicyd(peer);
            }
        }
    }
    dup2(savedErr, 2);
    if (!ready) {
        std::printf("the guard could not start with permission events\n");
        return 1;
    }

    std::printf("\n%d rounds, medians over the rounds; one process over %d files, then 8 at once:\n", rounds,
                kFiles);
    const double noneMean = median(figures[kNone].means), noneCrowd = median(figures[kNone].crowdMeans);
    for (int c = 0; c < kConfigurations; ++c) {
        if (figures[c].means.empty()) {
            std::printf("%-14s not measured (%s)\n", names[c], why.c_str());
            continue;
        }
        const double singleMean = median(figures[c].means), crowd = median(figures[c].crowdMeans);
        std::printf("%-14s p50 %6.2f us  p99 %7.2f us  mean %6.2f us (%.2fx)   8 processes: mean %6.2f us (%.2fx)\n",
                    names[c], median(figures[c].p50s), median(figures[c].p99s), singleMean,
                    noneMean > 0 ? singleMean / noneMean : 0.0, crowd, noneCrowd > 0 ? crowd / noneCrowd : 0.0);
    }
    const double ratio = noneMean > 0 ? median(figures[kActive].means) / noneMean : 0;
    std::printf("goal: guard vetting at most 1.15x no guard (one process, mean): %.2fx, %s\n", ratio,
                ratio <= 1.15 ? "met" : "NOT met");

    dup2(quiet, 2);
    {
        FanotifyAccessGuard guard(options);
        guard.init(&slot);
        guard.waitUntilReady(std::chrono::seconds(10));
        guard.start();
        const std::vector<double> first = timedOpens(mnt + "/fresh", kFiles, 1);
        verdictDelayMs = 2;
        std::vector<std::thread> openers;
        for (int c = 0; c < 100; ++c)
            openers.emplace_back([&, c] {
                inGrandchild([&] {
                    for (int i = c; i < 10000; i += 100) {
                        const int fd = ::open((mnt + "/burst/f" + std::to_string(i)).c_str(), O_RDONLY);
                        if (fd >= 0)
                            close(fd);
                    }
                });
            });
        for (std::thread& opener : openers)
            opener.join();
        const FanotifyGuardCounters counters = guard.counters();
        guard.finalize();
        dup2(savedErr, 2);
        report("guard, first opens (verdict):", first);
        std::printf("burst of 10,000 opens behind a 2 ms verdict: peak pending %zu, %llu answered, %llu denied\n",
                    counters.peakPending, static_cast<unsigned long long>(counters.answered),
                    static_cast<unsigned long long>(counters.deniedOverCap));
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    umount2(mnt.c_str(), MNT_DETACH);
    std::filesystem::remove_all(base);
    return 0;
}
