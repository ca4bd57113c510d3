// The fanotify guard's cost to an opener, on a loop-mounted ext4 image in a private mount
// namespace of its own (the guard is confined to that image, so its filesystem mark reaches no
// other file system). A plain program printing its own figures:
//   sudo bench_fanotify_guard [rounds [first]]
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
// Then the first open of an unscanned clean 1 MiB and 100 MiB file through the daemon's real scan
// (10,000 byte patterns and 10,000 MD5s), against fapolicyd allowing the same files by a trust
// rule checked by SHA-256, the scan called directly (no guard) and no guard, rounds alternating
// (the guard here answers from this process: what an opener feels through the real daemon, and
// the goal against fapolicyd, are bench_daemon_guard's). "first" runs that part alone; "scan <KiB>" scans one
// file of that size <rounds> times and nothing else (for profiling).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <random>
#include <thread>
#include <vector>

#include "protection/FanotifyAccessGuard.h"
#include "protection/FileChangeDispatcher.h"
#include "service/OnAccessGuardChoice.h"
#include "service/ServiceCallbacks.h"
#include "foundation/StringHelpers.h"
#include "service/support/ListedHashScanner.h"
#include "support/FirstOpens.h"

namespace {

using Clock = std::chrono::steady_clock;
using first_opens::firstOpenMs;
using first_opens::kFapolicyd;
using first_opens::loadAverage;
using first_opens::median;
using first_opens::startFapolicyd;
using first_opens::stopFapolicyd;
using first_opens::writeFresh;
constexpr int kFiles = 2000;
std::atomic<int> verdictDelayMs{0};

int32_t allowAll(const AccessEvent&) {
  if (verdictDelayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(verdictDelayMs.load()));
  return 0;
}

// Runs body in a grandchild and waits for it: the guard lets its own process and the helpers it
// spawned through unvetted, so the measured opens are made one generation further down.
template <typename Body>
void inGrandchild(Body body) {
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
std::vector<double> timedOpens(const std::string& dir, int files, int rounds, int processes = 1) {
  int fds[2];
  if (pipe(fds) != 0) return {};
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
          if (write(fds[1], own.data() + at, count * sizeof(double)) < 0) _exit(1);
        }
      });
    });
  for (std::thread& runner : runners) runner.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::sort(times.begin(), times.end());
  return times;
}

double p50(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() / 2]; }
double p99(const std::vector<double>& times) { return times.empty() ? 0 : times[times.size() * 99 / 100]; }
double mean(const std::vector<double>& times) {
  double sum = 0;
  for (double t : times) sum += t;
  return times.empty() ? 0 : sum / static_cast<double>(times.size());
}
void report(const char* label, const std::vector<double>& times) {
  if (times.empty()) {
    std::printf("%-34s no figures\n", label);
    return;
  }
  std::printf("%-34s p50 %7.2f us   p99 %7.2f us   (%zu opens)\n", label, p50(times), p99(times), times.size());
}

struct Figures {
  std::vector<double> single;
  std::vector<double> p50s, p99s, means, crowdMeans;
};

void measure(Figures& figures, const std::string& dir) {
  timedOpens(dir, kFiles, 1);  // every file opened once: answered allow, in the page cache
  const std::vector<double> single = timedOpens(dir, kFiles, 3);
  figures.p50s.push_back(p50(single));
  figures.p99s.push_back(p99(single));
  figures.means.push_back(mean(single));
  figures.crowdMeans.push_back(mean(timedOpens(dir, kFiles, 1, 8)));
}

// The daemon's real scanner over the data directory `data` (ending in '/'), with an unsigned
// bundle of 10,000 random 12-byte patterns and 10,000 MD5 records, none of them for contents the
// benchmark writes: a scan of a clean file then runs every engine over signature sets of the size
// the whole-tree benchmarks use. Empty on success, else what failed.
std::string beginScannerWithSets(const std::string& data) {
  beginScannerOver(data);
  // The daemon's clean-file cache, as the service installs it: a clean answer is stored with
  // the file's digests.
  installScannerHooks();
  std::mt19937_64 random(2);
  std::string patterns;
  for (int i = 0; i < 10000; ++i) {
    std::string pattern(12, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    patterns += "Bench.Pattern." + std::to_string(i + 1) + ":any,*," +
                toHexString(pattern.data(), static_cast<int>(pattern.size())) + "\n";
  }
  std::vector<std::string> records;
  for (int i = 0; i < 10000; ++i)
    records.push_back(e2e::hashRecordWithTag("Bench.Hash." + std::to_string(i + 1), "any",
                                             "not written " + std::to_string(random())));
  // Sorted by digest, the record's last 16 bytes.
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    return a.compare(a.size() - 16, 16, b, b.size() - 16, 16) < 0;
  });
  std::string digests;
  for (const std::string& record : records) digests += record;
  const std::string bundlePath = data + "vexo_003.dat";
  SignatureBundle bundle;
  if (!bundle.create(fromUtf8(bundlePath), 1700000000, 0x00010002, 0x00030004) ||
      !bundle.addBuffer(patterns.data(), patterns.size(), "bench.sig") ||
      !bundle.addBuffer(digests.data(), digests.size(), "bench.bmd5_v2") || !bundle.close())
    return "cannot write the bundle " + bundlePath;
  reloadUnsignedBundle(bundlePath);
  return "";
}

// One first open scanned as the guard scans it: the milliseconds until the verdict, then the work
// the verdict left for after the answer, as the guard runs it. `clean` says whether it was opened
// and answered clean.
double scanLikeTheGuard(const std::string& file, bool& clean) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::function<void()>> afterAnswer;
  clean = fd >= 0 && scanAccessEvent(AccessEvent{file, 0, getpid(), fd, &afterAnswer}) == 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (const auto& work : afterAnswer) work();
  if (fd >= 0) close(fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int opener = first_opens::openerCall(argc, argv); opener >= 0) return opener;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // "first": only the first opens through the real scan (for profiling them).
  const bool firstOnly = argc > 2 && std::string(argv[2]) == "first";
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (private mount namespace, loop mount)\n");
    return 1;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("namespace");
    return 1;
  }
  char pattern[] = "/tmp/vexo-bench-fanotify-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string base = pattern;
  const std::string mnt = base + "/mnt";
  // Whichever way the run ends, its image and folders go (the mount would go with the namespace,
  // the image in /tmp would not).
  struct Cleanup {
    const std::string& base;
    const std::string& mnt;
    ~Cleanup() {
      umount2(mnt.c_str(), MNT_DETACH);
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    }
  } cleanup{base, mnt};
  std::filesystem::create_directories(mnt);
  const std::string make = "truncate -s 1G " + base + "/img && mkfs.ext4 -q -F -N 30000 " + base +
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
  // The daemon's real scanner over a data directory of its own, for the first opens below.
  std::filesystem::create_directories(base + "/data/Temp");
  if (const std::string failure = beginScannerWithSets(base + "/data/"); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("load average before: %s (%u processors)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  // "scan <KiB>": one fresh clean file of that size scanned as the guard scans it, over and
  // over, with nothing else in the process: for profiling the scan of a first open alone.
  if (argc > 3 && std::string(argv[2]) == "scan") {
    const std::string file = mnt + "/scanned";
    writeFresh(file, static_cast<std::size_t>(std::atoll(argv[3])) << 10, 7);
    std::vector<double> times;
    bool clean = true;
    for (int i = 0; i < rounds && clean; ++i) times.push_back(scanLikeTheGuard(file, clean));
    if (clean)
      std::printf("scan of %s KiB, ms: median %.3f over %d\n", argv[3], median(times), rounds);
    else
      std::fprintf(stderr, "the file could not be opened or was not answered clean\n");
    endScanner();
    return clean ? 0 : 1;
  }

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
  AccessVerdictFn scanSlot = scanAccessEvent;
  const bool peerInstalled = access(kFapolicyd, X_OK) == 0;
  std::string why = peerInstalled ? "" : "not installed";

  // The opens of files answered before, then the first opens of small files and the burst.
  auto warmOpensAndBurst = [&]() -> bool {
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
        if (!ready) break;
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
      return false;
    }

    std::printf("\n%d rounds, medians over the rounds; one process over %d files, then 8 at once:\n", rounds, kFiles);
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
              if (fd >= 0) close(fd);
            }
          });
        });
      for (std::thread& opener : openers) opener.join();
      const FanotifyGuardCounters counters = guard.counters();
      guard.finalize();
      dup2(savedErr, 2);
      report("guard, first opens (verdict):", first);
      std::printf("burst of 10,000 opens behind a 2 ms verdict: peak pending %zu, %llu answered, %llu denied\n",
                  counters.peakPending, static_cast<unsigned long long>(counters.answered),
                  static_cast<unsigned long long>(counters.deniedOverCap));
    }
    return true;
  };
  if (!firstOnly && !warmOpensAndBurst()) return 1;

  // First opens of unscanned clean files (random bytes) through the daemon's real scan, beside
  // fapolicyd allowing the same files by a trust rule, checked by SHA-256 (it hashes each file
  // at its first open), and beside no guard. Every round writes new files for each; the order
  // of the three turns round by round.
  {
    const std::size_t sizes[] = {1u << 20, 100u << 20};
    const char* const sizeNames[] = {"1 MiB", "100 MiB"};
    const int perRound[] = {16, 1};
    // "scan alone": the verdict called here on the opened file, no guard: what the guard
    // adds is the difference.
    enum { kFirstNone, kFirstScan, kFirstGuard, kFirstPeer, kFirstConfigurations };
    const char* const firstNames[] = {"no guard", "scan alone", "guard (scan)", "fapolicyd (trust)"};
    std::vector<double> firstMs[2][kFirstConfigurations];  // the median of each round
    int failed = 0;
    uint64_t afterDropped = 0;  // the guard's work after its answers (the cache's digests)
    uint64_t seed = 100;
    dup2(quiet, 2);
    for (int round = 0; round < rounds; ++round)
      for (int step = 0; step < kFirstConfigurations; ++step) {
        const int c = (round + step) % kFirstConfigurations;
        if (c == kFirstPeer && !why.empty()) continue;
        const std::string dir = mnt + "/first" + std::to_string(round) + "_" + std::to_string(c);
        std::filesystem::create_directories(dir);
        std::vector<std::string> files[2];
        std::string trust;
        for (int s = 0; s < 2; ++s)
          for (int i = 0; i < perRound[s]; ++i) {
            files[s].push_back(dir + "/s" + std::to_string(s) + "_" + std::to_string(i));
            trust += files[s].back() + " " + std::to_string(sizes[s]) + " " +
                     writeFresh(files[s].back(), sizes[s], ++seed) + "\n";
          }
        auto run = [&] {
          for (int s = 0; s < 2; ++s) firstMs[s][c].push_back(median(firstOpenMs(files[s], failed)));
        };
        if (c == kFirstNone) {
          run();
        } else if (c == kFirstScan) {
          for (int s = 0; s < 2; ++s) {
            std::vector<double> times;
            for (const std::string& file : files[s]) {
              bool clean = false;
              times.push_back(scanLikeTheGuard(file, clean));
              failed += clean ? 0 : 1;
            }
            firstMs[s][c].push_back(median(times));
          }
        } else if (c == kFirstGuard) {
          FanotifyAccessGuard guard(options);
          guard.init(&scanSlot);
          if (guard.waitUntilReady(std::chrono::seconds(10))) {
            guard.start();
            run();
          }
          afterDropped += guard.counters().afterAnswerDropped;
          guard.finalize();
        } else {
          const pid_t peer =
              startFapolicyd(base + "/fapolicyd.log", why, "allow perm=open all : trust=1\nallow perm=any all : all\n",
                             trust, "sha256");
          if (peer > 0) {
            run();
            stopFapolicyd(peer);
          }
        }
        std::filesystem::remove_all(dir);
      }
    dup2(savedErr, 2);
    std::printf("\nfirst open of an unscanned clean file, ms (median over %d rounds, [min, max] of the rounds):\n",
                rounds);
    for (int s = 0; s < 2; ++s) {
      std::printf("%-8s", sizeNames[s]);
      for (int c = 0; c < kFirstConfigurations; ++c) {
        std::vector<double> values = firstMs[s][c];
        std::sort(values.begin(), values.end());
        if (values.empty())
          std::printf("   %s: not measured (%s)", firstNames[c], why.c_str());
        else
          std::printf("   %s %.2f [%.2f, %.2f]", firstNames[c], median(values), values.front(), values.back());
      }
      std::printf("\n         rounds:");
      for (int c = 0; c < kFirstConfigurations; ++c) {
        std::printf("  %s", firstNames[c]);
        for (double ms : firstMs[s][c]) std::printf(" %.2f", ms);
      }
      const double ours = median(firstMs[s][kFirstGuard]), peer = median(firstMs[s][kFirstPeer]);
      if (peer > 0)
        std::printf("   guard/fapolicyd %.2fx (goal at most 2x: %s)", ours / peer,
                    ours <= 2 * peer ? "met" : "NOT met");
      std::printf("\n");
    }
    if (failed > 0) std::printf("%d first opens failed or were not answered clean\n", failed);
    std::printf("work after the answers dropped over its bound: %llu\n", static_cast<unsigned long long>(afterDropped));
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  endScanner();
  return 0;
}
