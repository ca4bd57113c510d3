// The fanotify guard's cost to an opener, on a loop-mounted ext4 image in a private mount
// namespace of its own (marks never leave it). A plain program printing its own figures:
//   sudo bench_fanotify_guard
// 1. open()+close() of files the guard already answered allow (clean-set hits), p50 and p99 in
//    microseconds, with no guard and with the guard (allow-all verdict), in one run.
// 2. First opens of fresh files (each goes to a worker and the verdict function).
// 3. A burst of 10,000 opens from 100 processes behind a 2 ms verdict: the pending queue's peak
//    against its cap (each pending event holds a descriptor).
// Not yet measured here: the same figures under the peer policy daemon of the issue.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

void report(const char* label, const std::vector<double>& times)
{
    if (times.empty()) {
        std::printf("%-34s no figures\n", label);
        return;
    }
    std::printf("%-34s p50 %7.2f us   p99 %7.2f us   (%zu opens)\n", label, times[times.size() / 2],
                times[times.size() * 99 / 100], times.size());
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
    for (const char* dir : {"warm", "fresh", "burst"}) {
        std::filesystem::create_directories(mnt + "/" + dir);
        for (int i = 0; i < (std::string(dir) == "burst" ? 10000 : kFiles); ++i)
            std::ofstream(mnt + "/" + dir + "/f" + std::to_string(i)) << "x";
    }

    report("no guard, cached files:", timedOpensInChild(mnt + "/warm", 5));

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
    report("guard, cached-clean files:", timedOpensInChild(mnt + "/warm", 5));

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
    umount2(mnt.c_str(), MNT_DETACH);
    std::filesystem::remove_all(base);
    return 0;
}
