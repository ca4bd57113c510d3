// What an opener feels of the guard: first opens of files nobody opened before, through the real
// daemon (supervised, default settings, its guard confined to a loop-mounted ext4 image), side by
// side with fapolicyd and with no guard at all.
//   sudo bench_daemon_guard [rounds] [--perf <perf.data>]
// Everything runs in namespaces of this benchmark alone: a mount namespace with tmpfs over
// /etc/vexo, /tmp and /opt (the machine's data directory and control socket are never touched),
// a pid namespace (the daemon sees the benchmark's processes only) and a network namespace. The
// daemon's signed bundle holds 10,000 byte patterns made as the matcher benchmark makes them and
// 10,000 MD5 records; fapolicyd trusts every file by its SHA-256 (integrity sha256, so it hashes a
// file at its first open) and allows anything else.
// Per round, the three configurations in turn (the order turns round by round, so a change of the
// machine's load falls on all alike), each over files written afresh before it starts (random
// bytes: a file written while the daemon runs would be vetted at its close, and its open would be
// no first one):
//   start  from the moment the daemon (or fapolicyd) is launched, one first open of a 1 MiB file
//          every 50 ms for 10 s; the longest wait, and how much longer it is than the round's
//          median later first open of 1 MiB;
//   later  once the daemon is idle: first opens of 16 files of 64 KiB, 16 of 1 MiB and 2 of
//          100 MiB, back to back, each timed in the opener.
//   stream once the daemon is idle: a first open of a 1 MiB file every 50 ms for 5 s, begun as
//          user nobody launches a program whose file is a 6 GiB sparse file (configuration
//          "daemon+6GiB", which also has another such program running from before the launch);
//   unvetted  from the launch, an open every 5 ms of a file the signatures detect, until one is
//          refused: how long after a launch opens on the image are not vetted.
// Goals: a 1 MiB first open within 2x fapolicyd's time (medians over the rounds), no first open in
// the 10 s after a start waiting more than 100 ms longer than a later one (every round), the p99 of
// the stream's first opens with the 6 GiB programs at most 1.5x that without, and the unvetted
// window after a launch with them at most 1.2x that without (the time the signatures take to load).
// With --perf the first round's later first opens through the daemon are recorded (call graphs).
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
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/PatternSet.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "monitors/support/NobodyProgram.h"
#include "support/FirstOpens.h"
#include "support/PrivateDaemon.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using first_opens::median;
using first_opens::TimedOpen;

const char* const kImage = "/opt/guarded.img";
const char* const kGuarded = "/opt/guarded";
const char* const kPeerLog = "/opt/fapolicyd.log";
constexpr double kStartWindowSeconds = 10;
constexpr double kStartPaceMs = 50;
constexpr int kStreamFiles = 100;
// A user's programs whose files are sparse files of 6 GiB.
const char* const kHugeAtStart = "/tmp/huge-at-start";
const char* const kHugeLater = "/tmp/huge-later";
constexpr int64_t kHugeBytes = 6LL << 30;
// The one content the bundle's digests detect.
const char* const kDetectedContent = "bench: a file the signatures detect\n";

struct Size {
  const char* name;
  std::size_t bytes;
  int files;
};
const Size kSizes[] = {{"64 KiB", 64u << 10, 16}, {"1 MiB", 1u << 20, 16}, {"100 MiB", 100u << 20, 2}};
constexpr int kSizeCount = sizeof kSizes / sizeof kSizes[0];
constexpr int kOneMiB = 1;

enum Configuration { kNone, kDaemon, kDaemonHuge, kPeer, kConfigurations };
const char* const kNames[kConfigurations] = {"no guard", "daemon", "daemon+6GiB", "fapolicyd"};
bool isDaemon(Configuration c) { return c == kDaemon || c == kDaemonHuge; }

// The files of one configuration in one round, written before it starts.
struct Files {
  std::vector<std::string> window;
  std::vector<std::string> later[kSizeCount];
  std::vector<std::string> stream;
  std::string detected;
  std::string trust;  // fapolicyd's trust file: "path size sha256" lines
};

Files writeFiles(const std::string& dir, bool withWindow, bool daemon, uint64_t& seed) {
  fs::create_directories(dir);
  Files files;
  auto add = [&](std::vector<std::string>& into, const std::string& name, std::size_t bytes) {
    into.push_back(dir + "/" + name);
    files.trust +=
        into.back() + " " + std::to_string(bytes) + " " + first_opens::writeFresh(into.back(), bytes, ++seed) + "\n";
  };
  const int windowFiles = withWindow ? static_cast<int>(kStartWindowSeconds * 1000 / kStartPaceMs) : 0;
  for (int i = 0; i < windowFiles; ++i) add(files.window, "w" + std::to_string(i), kSizes[kOneMiB].bytes);
  for (int s = 0; s < kSizeCount; ++s)
    for (int i = 0; i < kSizes[s].files; ++i)
      add(files.later[s], "s" + std::to_string(s) + "_" + std::to_string(i), kSizes[s].bytes);
  if (daemon) {
    for (int i = 0; i < kStreamFiles; ++i) add(files.stream, "t" + std::to_string(i), kSizes[kOneMiB].bytes);
    files.detected = dir + "/detected";
    bench_daemon::writeWhole(files.detected, kDetectedContent, 0644);
  }
  sync();
  return files;
}

// Figures of one configuration, one entry per round.
struct Figures {
  std::vector<double> later[kSizeCount];  // the round's median first open, ms
  std::vector<double> windowLongest, windowAt, windowExcess, windowMedian, startSeconds;
  std::vector<int> windowOpens;
  std::vector<double> stream;     // every first open of the streams, ms
  std::vector<double> unvetted;   // seconds from the launch to the first refused open
  std::vector<std::string> held;  // what the daemon said of the opens it held at its start
  int failed = 0;
};

void laterFirstOpens(Figures& figures, const Files& files) {
  for (int s = 0; s < kSizeCount; ++s)
    figures.later[s].push_back(median(first_opens::firstOpenMs(files.later[s], figures.failed)));
}

// The start window's opens, timed from `launched`: the longest wait, when it began, and how much
// longer it was than the round's later median first open of the same size.
void noteWindow(Figures& figures, const std::vector<TimedOpen>& opens, Clock::time_point launched) {
  const int64_t launchedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(launched.time_since_epoch()).count();
  double longest = 0, at = 0;
  std::vector<double> waits;
  for (const TimedOpen& open : opens) {
    waits.push_back(open.ms);
    if (open.ms > longest) longest = open.ms, at = static_cast<double>(open.beganNs - launchedNs) / 1e9;
  }
  figures.windowOpens.push_back(static_cast<int>(opens.size()));
  figures.windowLongest.push_back(longest);
  figures.windowAt.push_back(at);
  figures.windowMedian.push_back(median(waits));
  figures.windowExcess.push_back(longest - figures.later[kOneMiB].back());
}

// The opens of the start window, paced, on a thread of their own; begun right away.
class WindowOpener {
 public:
  WindowOpener(const std::vector<std::string>& files, int& failed)
      : thread_([this, &files, &failed] { opens_ = first_opens::timedFirstOpens(files, failed, kStartPaceMs); }) {}
  std::vector<TimedOpen> finish() {
    thread_.join();
    return opens_;
  }

 private:
  std::vector<TimedOpen> opens_;
  std::thread thread_;
};

// From its making, opens a detected file every 5 ms until an open is refused (or the file is gone,
// taken to quarantine), at most for a minute: the seconds from `launched` to that open's start.
class UnvettedProbe {
 public:
  UnvettedProbe(const std::string& path, Clock::time_point launched)
      : thread_([this, path, launched] {
          while (Clock::now() - launched < std::chrono::minutes(1)) {
            const auto began = Clock::now();
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
              seconds_ = std::chrono::duration<double>(began - launched).count();
              return;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  double finish() {
    thread_.join();
    return seconds_;
  }

 private:
  double seconds_ = -1;
  std::thread thread_;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

// Waits until the worker has been idle (under 2% of a processor over half a second, twice
// running) or a minute has passed.
void waitUntilIdle(const bench_daemon::RunningDaemon& daemon) {
  const auto start = Clock::now();
  int quiet = 0;
  double last = daemon.workerCpuSeconds();
  while (Clock::now() - start < std::chrono::minutes(1) && quiet < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = daemon.workerCpuSeconds();
    quiet = now - last < 0.01 ? quiet + 1 : 0;
    last = now;
  }
}

std::string heldLine() {
  const std::string log = bench_daemon::readWhole(bench_daemon::kLog);
  const size_t at = log.find("| INFO  | Guard ");
  for (size_t from = at; from != std::string::npos; from = log.find("| INFO  | Guard ", from + 1)) {
    const size_t end = log.find('\n', from);
    const std::string line = log.substr(from + 10, end - from - 10);
    if (line.find("opens it held") != std::string::npos) return line;
  }
  return "(no hold logged)";
}

// Default settings but for the guard's confinement to the image, and the signed bundle.
std::string prepareDataDirectory(const std::string& bundle) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/etc/vexo", ignored)) fs::remove_all(entry.path(), ignored);
  e2e::confineGuardTo(kGuarded);
  if (!bench_daemon::writeWhole("/etc/vexo/vexo_003.dat", bundle, 0600)) return "cannot write the bundle";
  // A first start settles the data directory (defaults, stores); the measured starts are the
  // restarts of an installed daemon.
  bench_daemon::RunningDaemon first;
  if (!first.start()) return "the daemon did not start:\n" + bench_daemon::readWhole(bench_daemon::kLog);
  if (bench_daemon::readWhole(bench_daemon::kLog).find(std::string("Marked: ") + kGuarded) == std::string::npos)
    return "the daemon's guard did not mark the image:\n" + bench_daemon::readWhole(bench_daemon::kLog);
  return {};
}

// 10,000 byte patterns as the matcher benchmark makes them, and 10,000 MD5 records of contents
// never written, in a bundle signed with a key the daemon of this namespace trusts.
std::string makeBundle(std::string& bundle) {
  std::mt19937_64 rng(20261216);
  const bench_corpus::Corpus none = bench_corpus::buildCorpus(0, rng);
  const std::vector<bench_corpus::Bytes> sources = bench_corpus::readSources(none.sourceFiles, rng);
  std::string patterns;
  int id = 0;
  for (const bench_corpus::Pattern& p : bench_corpus::makePatternSet(10000, rng, sources))
    patterns += "Bench.Pattern." + std::to_string(++id) + ":any,*," + bench_corpus::signatureHex(p) + "\n";
  std::vector<std::string> records;
  for (int i = 0; i < 10000; ++i)
    records.push_back(
        e2e::hashRecordWithTag("Bench.Hash." + std::to_string(i + 1), "any", "not written " + std::to_string(rng())));
  records.push_back(e2e::hashRecordWithTag("Bench.Detected", "any", kDetectedContent));
  // Sorted by digest, the record's last 16 bytes.
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    return a.compare(a.size() - 16, 16, b, b.size() - 16, 16) < 0;
  });
  std::string digests;
  for (const std::string& record : records) digests += record;
  if (const std::string failure =
          e2e::writeSignedBundle("/opt/bundle.dat", static_cast<uint32_t>(std::time(nullptr)), 0x00010002, 0x00030004,
                                 {{"bench.sig", patterns}, {"bench.bmd5_v2", digests}});
      !failure.empty())
    return failure;
  bundle = bench_daemon::readWhole("/opt/bundle.dat");
  return bundle.empty() ? "cannot read the bundle back" : "";
}

std::string range(std::vector<double> values, const char* format = "%.2f") {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[128];
  const std::string f = std::string(format) + " [" + format + ", " + format + "]";
  std::snprintf(text, sizeof text, f.c_str(), values[values.size() / 2], values.front(), values.back());
  return text;
}

pid_t startPerf(int worker, const std::string& output) {
  const pid_t perf = fork();
  if (perf == 0) {
    execl("/usr/bin/perf", "perf", "record", "-q", "-F", "2999", "--call-graph", "dwarf,16384", "-p",
          std::to_string(worker).c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return perf;
}

int benchmark(int rounds, const std::string& perfOutput) {
  // Deleted files give their blocks back to the image's tmpfs.
  const bench_daemon::ImageMount image(kImage, kGuarded, "2G", "", "loop,discard");
  if (!image.error().empty()) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    return 1;
  }
  std::string bundle;
  if (std::string failure = makeBundle(bundle); !failure.empty() || !(failure = prepareDataDirectory(bundle)).empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::string peerWhy = first_opens::fapolicydInstalled() ? "" : "not installed";
  if (!copySleepProgram(kHugeAtStart, kHugeBytes) || !copySleepProgram(kHugeLater, kHugeBytes)) {
    std::fprintf(stderr, "cannot make the 6 GiB sparse programs in /tmp\n");
    return 1;
  }

  std::printf("load average before: %s (%u processors)\n", first_opens::loadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  Figures figures[kConfigurations];
  uint64_t seed = 1000;
  bool perfDone = perfOutput.empty();
  for (int round = 0; round < rounds; ++round) {
    for (int step = 0; step < kConfigurations; ++step) {
      const Configuration c = static_cast<Configuration>((round + step) % kConfigurations);
      if (c == kPeer && !peerWhy.empty()) continue;
      Figures& f = figures[c];
      const std::string dir = std::string(kGuarded) + "/r" + std::to_string(round) + "_" + std::to_string(c);
      const Files files = writeFiles(dir, c != kNone, isDaemon(c), seed);
      if (c == kNone) {
        laterFirstOpens(f, files);
      } else if (isDaemon(c)) {
        std::unique_ptr<NobodyProgram> hugeAtStart;
        if (c == kDaemonHuge && !(hugeAtStart = std::make_unique<NobodyProgram>(kHugeAtStart))->waitExec()) {
          std::fprintf(stderr, "user nobody could not run %s\n", kHugeAtStart);
          return 1;
        }
        const auto launched = Clock::now();
        WindowOpener window(files.window, f.failed);
        UnvettedProbe probe(files.detected, launched);
        bench_daemon::RunningDaemon daemon;
        const bool started = daemon.start();
        const std::vector<TimedOpen> opens = window.finish();
        f.unvetted.push_back(probe.finish());
        if (!started) {
          std::fprintf(stderr, "the daemon did not start:\n%s\n", bench_daemon::readWhole(bench_daemon::kLog).c_str());
          return 1;
        }
        f.startSeconds.push_back(daemon.startSeconds());
        f.held.push_back(heldLine());
        waitUntilIdle(daemon);
        const pid_t perf = perfDone ? -1 : startPerf(daemon.workerPid(), perfOutput);
        laterFirstOpens(f, files);
        if (perf > 0) {
          kill(perf, SIGINT);
          waitpid(perf, nullptr, 0);
          perfDone = true;
        }
        noteWindow(f, opens, launched);
        {
          std::unique_ptr<NobodyProgram> hugeLater;
          if (c == kDaemonHuge) hugeLater = std::make_unique<NobodyProgram>(kHugeLater);
          for (const TimedOpen& open : first_opens::timedFirstOpens(files.stream, f.failed, kStartPaceMs))
            if (open.ms >= 0) f.stream.push_back(open.ms);
        }
      } else {
        const auto launched = Clock::now();
        WindowOpener window(files.window, f.failed);
        const pid_t peer = first_opens::launchFapolicyd(
            kPeerLog, peerWhy, "allow perm=open all : trust=1\nallow perm=any all : all\n", files.trust, "sha256");
        const bool listening = peer > 0 && first_opens::waitForFapolicyd(peer, kPeerLog, peerWhy);
        const double readySeconds = std::chrono::duration<double>(Clock::now() - launched).count();
        const std::vector<TimedOpen> opens = window.finish();
        if (listening) {
          f.startSeconds.push_back(readySeconds);
          laterFirstOpens(f, files);
          noteWindow(f, opens, launched);
          first_opens::stopFapolicyd(peer);
        }
      }
      fs::remove_all(dir);
      std::printf("round %d %-10s", round + 1, kNames[c]);
      for (int s = 0; s < kSizeCount; ++s)
        if (!f.later[s].empty()) std::printf("  %s %.2f ms", kSizes[s].name, f.later[s].back());
      if (c != kNone && !f.windowLongest.empty())
        std::printf("   start: %d opens, longest %.1f ms at %.2f s (+%.1f ms)", f.windowOpens.back(),
                    f.windowLongest.back(), f.windowAt.back(), f.windowExcess.back());
      if (isDaemon(c))
        std::printf("\n                     unvetted after the launch %.2f s, stream p99 %.2f ms; %s",
                    f.unvetted.back(), percentile(f.stream, 0.99), f.held.back().c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  std::printf("\n%d rounds; first open of a fresh file, ms: median [min, max] of the rounds' medians\n", rounds);
  for (int s = 0; s < kSizeCount; ++s) {
    std::printf("%-8s", kSizes[s].name);
    for (int c = 0; c < kConfigurations; ++c) std::printf("   %s %s", kNames[c], range(figures[c].later[s]).c_str());
    const double ours = median(figures[kDaemon].later[s]), peer = median(figures[kPeer].later[s]);
    if (peer > 0) std::printf("   daemon/fapolicyd %.2fx", ours / peer);
    std::printf("\n");
  }
  for (int c = kDaemon; c < kConfigurations; ++c) {
    const Figures& f = figures[c];
    if (f.windowLongest.empty()) {
      std::printf("%s: not measured (%s)\n", kNames[c], peerWhy.c_str());
      continue;
    }
    std::printf(
        "%s start: ready after %s s; first opens in the %g s after the launch: median %s ms, longest %s ms, over a "
        "later 1 MiB first open %s ms\n",
        kNames[c], range(f.startSeconds).c_str(), kStartWindowSeconds, range(f.windowMedian).c_str(),
        range(f.windowLongest, "%.1f").c_str(), range(f.windowExcess, "%.1f").c_str());
    if (f.failed > 0) std::printf("%s: %d first opens failed\n", kNames[c], f.failed);
  }
  const double streamPlain = percentile(figures[kDaemon].stream, 0.99);
  const double streamHuge = percentile(figures[kDaemonHuge].stream, 0.99);
  std::printf(
      "stream of 1 MiB first opens, p99 over the rounds: daemon %.2f ms (%zu opens), daemon+6GiB %.2f ms (%zu "
      "opens)\n",
      streamPlain, figures[kDaemon].stream.size(), streamHuge, figures[kDaemonHuge].stream.size());
  std::printf("goal: p99 with a user's 6 GiB program at most 1.5x without: %.2fx, %s\n", streamHuge / streamPlain,
              streamHuge <= 1.5 * streamPlain ? "met" : "NOT met");
  const double unvettedPlain = median(figures[kDaemon].unvetted), unvettedHuge = median(figures[kDaemonHuge].unvetted);
  std::printf("unvetted after a launch, s: daemon %s, daemon+6GiB %s\n", range(figures[kDaemon].unvetted).c_str(),
              range(figures[kDaemonHuge].unvetted).c_str());
  std::printf(
      "goal: the unvetted window with a user's 6 GiB program at most 1.2x that without (the signature load): "
      "%.2fx, %s\n",
      unvettedHuge / unvettedPlain, unvettedHuge <= 1.2 * unvettedPlain ? "met" : "NOT met");
  const double ours = median(figures[kDaemon].later[kOneMiB]), peer = median(figures[kPeer].later[kOneMiB]);
  if (peer > 0)
    std::printf("goal: 1 MiB first open at most 2x fapolicyd: %.2fx, %s\n", ours / peer,
                ours <= 2 * peer ? "met" : "NOT met");
  const std::vector<double>& excess = figures[kDaemon].windowExcess;
  const double worst = excess.empty() ? 0 : *std::max_element(excess.begin(), excess.end());
  std::printf("goal: no first open in the %g s after a start over 100 ms longer than a later one: worst %.1f ms, %s\n",
              kStartWindowSeconds, worst, worst <= 100 ? "met" : "NOT met");
  std::printf("load average after: %s\n", first_opens::loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int opener = first_opens::openerCall(argc, argv); opener >= 0) return opener;
  int rounds = 3;
  std::string perfOutput;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--perf" && i + 1 < argc)
      perfOutput = fs::absolute(argv[++i]).string();
    else
      rounds = std::max(1, std::atoi(arg.c_str()));
  }
  if (const std::string failure = bench_daemon::enterNamespace(); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return bench_daemon::inOwnPidAndNetwork([&] { return benchmark(rounds, perfOutput); });
}
