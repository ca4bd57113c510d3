// The fanotify guard's cost to an opener, on a loop-mounted ext4 image in a private mount
// namespace of its own (marks never leave it). A plain program printing its own figures:
//   sudo bench_fanotify_guard
// 1. open()+close() of files the guard already answered allow (clean-set hits), p50 and p99 in
//    microseconds, with no guard and with the guard (allow-all verdict), in one run.
// 2. First opens of fresh files (each goes to a worker and the verdict function).
// 3. A burst of 10,000 opens from 100 processes behind a 2 ms verdict: the pending queue's peak
//    against its cap (each pending event holds a descriptor).
// 4. Figures 1 and 2 once more under fapolicyd (allow-all rule, our guard finalized first), run
//    inside this namespace only: tmpfs over its configuration and state directories, mount marks
//    (it would mark the namespace's own copies of the ext4 mounts), killed with this program.
//    Goal: our guard's overhead below fapolicyd's at p50 and p99.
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

// The grandchild writes its microsecond figures into a pipe.
std::vector<double> timedOpensInChild(const std::string& dir, int rounds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::thread reader;
    std::vector<double> times(static_cast<size_t>(rounds) * kFiles);
    size_t got = 0;
    reader = std::thread([&] {
        auto* bytes = reinterpret_cast<char*>(times.data());
        for (ssize_t n; got < times.size() * sizeof(double) &&
                        (n = read(fds[0], bytes + got, times.size() * sizeof(double) - got)) > 0;)
            got += static_cast<size_t>(n);
    });
    inGrandchild([&] {
        close(fds[0]);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r)
            for (int i = 0; i < kFiles; ++i) {
                const std::string file = dir + "/f" + std::to_string(i);
                const auto start = Clock::now();
                const int fd = ::open(file.c_str(), O_RDONLY);
                if (fd >= 0)
                    close(fd);
                times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        const size_t bytes = times.size() * sizeof(double);
        _exit(write(fds[1], times.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
    });
    close(fds[1]);
    reader.join();
    close(fds[0]);
    times.resize(got / sizeof(double));
    std::sort(times.begin(), times.end());
    return times;
}

double p50(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() / 2]; }
double p99(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() * 99 / 100]; }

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
    for (const char* dir : {"/etc/fapolicyd", "/run/fapolicyd", "/var/lib/fapolicyd", "/var/log"})
        if (!std::filesystem::is_directory(dir) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
            why = std::string("cannot lay tmpfs over ") + dir;
            return -1;
        }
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

}  // namespace

int main()
{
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
    for (const char* dir : {"warm", "fresh", "fresh-peer", "burst"}) {
        std::filesystem::create_directories(mnt + "/" + dir);
        for (int i = 0; i < (std::string(dir) == "burst" ? 10000 : kFiles); ++i)
            std::ofstream(mnt + "/" + dir + "/f" + std::to_string(i)) << "x";
    }

    const std::vector<double> bare = timedOpensInChild(mnt + "/warm", 5);
    report("no guard, cached files:", bare);

    std::fclose(stderr);  // the guard's log lines would only disturb the figures
    FileChangeDispatcher dispatcher({});
    FanotifyGuardOptions options;
    options.mountPrefix = mnt;
    options.pendingCap = 32;
    options.dispatcher = &dispatcher;
    FanotifyAccessGuard guard(options);
    AccessVerdictFn slot = allowAll;
    guard.init(&slot);
    if (!guard.waitUntilReady(std::chrono::seconds(10)) || !guard.blocksOnOpen()) {
        std::printf("the guard could not start with permission events\n");
        return 1;
    }
    guard.start();
    report("guard, first opens (verdict):", timedOpensInChild(mnt + "/fresh", 1));
    timedOpensInChild(mnt + "/warm", 1);  // every file answered allow once
    const std::vector<double> ours = timedOpensInChild(mnt + "/warm", 5);
    report("guard, cached-clean files:", ours);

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
    std::printf("burst of 10,000 opens: peak pending %zu (cap %zu), %llu let through over the cap\n",
                counters.peakPending, options.pendingCap, static_cast<unsigned long long>(counters.allowedOverCap));
    guard.finalize();

    std::string why;
    const pid_t peer = access(kFapolicyd, X_OK) == 0 ? startFapolicyd(base + "/fapolicyd.log", why) : -1;
    if (peer < 0) {
        std::printf("fapolicyd: not measured (%s)\n", why.empty() ? "not installed" : why.c_str());
    } else {
        report("fapolicyd, first opens:", timedOpensInChild(mnt + "/fresh-peer", 1));
        timedOpensInChild(mnt + "/warm", 1);
        const std::vector<double> theirs = timedOpensInChild(mnt + "/warm", 5);
        report("fapolicyd, cached files:", theirs);
        stopFapolicyd(peer);
        const double bareP50 = p50(bare), bareP99 = p99(bare);
        std::printf("overhead over no guard, cached files: ours p50 %+.2f us p99 %+.2f us; fapolicyd p50 %+.2f us "
                    "p99 %+.2f us (goal: ours lower at both)\n",
                    p50(ours) - bareP50, p99(ours) - bareP99, p50(theirs) - bareP50, p99(theirs) - bareP99);
    }
    umount2(mnt.c_str(), MNT_DETACH);
    std::filesystem::remove_all(base);
    return 0;
}
