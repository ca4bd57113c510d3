// The two shared structures of real-time protection under load. A plain program printing its own
// figures:
//   bench_protection_queues
// 1. The clean-path set at 500,000 paths: look-ups per second from 1 and from 8 threads (every
//    guard worker asks it for each access), and the resident memory the set costs.
//    Goal: at least 2 million look-ups/s over 8 threads.
// 2. The file-change dispatcher during a 100,000-file manual scan (the request's scanner seam
//    answers clean, so the walk runs at full speed and posts a seen record per file): the seen
//    queue's length, the drops and the process's resident memory, sampled through the scan.
//    Goal: memory bounded by the queue caps, not by the scan's length (the seen queue ends at its
//    cap, and the resident memory stops growing once it is reached).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "protection/FileChangeDispatcher.h"
#include "protection/OnAccessGuardBase.h"
#include "service/ScanRequest.h"
#include "settings/SettingsDatabase.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class SetOnly : public OnAccessGuardBase {
 public:
  void init(AccessVerdictFn*) override {}
  void start() override {}
  void stop() override {}
  void finalize() override {}
};

std::string pathOf(size_t i) {
  // Paths shaped like a real tree: a few deep directories, distinct file names.
  return "/home/user" + std::to_string(i % 50) + "/projects/src/module" + std::to_string(i % 997) + "/file-" +
         std::to_string(i) + ".txt";
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Rate {
  double wall;    // look-ups per second of wall time, all threads together
  double perCpu;  // look-ups per second of CPU time the threads got
};

// On a shared machine the threads may not get a core each; the rate per CPU-second shows what
// the set does with the time it is given, the wall rate what it did here and now.
Rate lookupsPerSecond(SetOnly& guard, size_t paths, int threads, std::chrono::milliseconds span) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> total{0};
  std::mutex cpuMutex;
  double cpu = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::vector<std::string> probes;
      for (int i = 0; i < 4096; ++i) {
        const size_t n = random() % (paths + paths / 10);  // about 10% misses
        probes.push_back(pathOf(n));
      }
      while (!go.load()) std::this_thread::yield();
      const double cpuStart = threadCpuSeconds();
      uint64_t done = 0, hits = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (const std::string& probe : probes) hits += guard.isCleanPath(probe) ? 1 : 0;
        done += probes.size();
      }
      total += done;
      {
        std::lock_guard lock(cpuMutex);
        cpu += threadCpuSeconds() - cpuStart;
      }
      if (hits == 0) std::fprintf(stderr, "no hits?\n");
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(span);
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(total.load()) / seconds, static_cast<double>(total.load()) / cpu};
}

void cleanPathSet() {
  constexpr size_t kPaths = 500000;
  const long before = residentKib();
  auto guard = std::make_unique<SetOnly>();
  const auto fillStart = Clock::now();
  for (size_t i = 0; i < kPaths; ++i) guard->addCleanPath(pathOf(i));
  const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
  const long after = residentKib();
  std::printf("clean-path set: %zu paths filled in %.2f s, resident +%.1f MiB\n", guard->cleanPathCount(), fillSeconds,
              (after - before) / 1024.0);
  for (int threads : {1, 8}) {
    const Rate rate = lookupsPerSecond(*guard, kPaths, threads, std::chrono::milliseconds(2000));
    std::printf("clean-path set: %d thread(s): %.2f million look-ups/s (%.2f million per CPU-second)%s\n", threads,
                rate.wall / 1e6, rate.perCpu / 1e6,
                threads == 8 ? (rate.wall >= 2e6 ? "  goal 2 million/s: met" : "  goal 2 million/s: MISSED") : "");
  }
}

void dispatcherDuringScan() {
  constexpr int kFiles = 100000;
  char pattern[] = "/tmp/vexo-bench-dispatch-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return;
  }
  const std::string root = pattern;
  fs::create_directories(root + "/data/Temp");
  dataDirectory = fromUtf8(root + "/data/");
  SqliteEasy::initialize(false);
  SettingsDatabase settings;
  settings.open(root + "/data/vexo_001.dat");
  for (int d = 0; d < 100; ++d) {
    const std::string dir = root + "/tree/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles / 100; ++f)
      std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << "clean content " << f;
  }

  FileChangeDispatcher& dispatcher = FileChangeDispatcher::instance();
  const long residentStart = residentKib();
  std::atomic<bool> scanning{true};
  struct Sample {
    double seconds;
    FileChangeDispatcherCounters counters;
    long resident;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  std::thread sampler([&] {
    while (scanning.load()) {
      samples.push_back(
          {std::chrono::duration<double>(Clock::now() - start).count(), dispatcher.counters(), residentKib()});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto request = std::make_unique<ScanRequest>();
  request->type = 5;
  request->origin = 5;
  request->settings = &settings;
  request->fileScanner = [](const FileScanRequest&, FileScanResult& result) {
    result.done = 1;
    return 4;
  };
  request->setPath(root + "/tree");
  request->scanPath(nullptr, nullptr);
  scanning = false;
  sampler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const FileChangeDispatcherCounters end = dispatcher.counters();
  const long residentEnd = residentKib();

  std::printf("dispatcher: %d files scanned in %.2f s\n", request->scannedCount, seconds);
  size_t step = std::max<size_t>(1, samples.size() / 8);
  for (size_t i = 0; i < samples.size(); i += step)
    std::printf("  t=%5.2f s  seen queue %5zu  dropped %6llu  change queue %zu  resident %.1f MiB\n",
                samples[i].seconds, samples[i].counters.seenQueued,
                static_cast<unsigned long long>(samples[i].counters.seenDropped), samples[i].counters.changeQueued,
                samples[i].resident / 1024.0);
  long peak = residentEnd;
  size_t peakQueue = end.seenQueued;
  for (const Sample& sample : samples) {
    peak = std::max(peak, sample.resident);
    peakQueue = std::max(peakQueue, sample.counters.seenQueued);
  }
  std::printf(
      "dispatcher: seen queue peak %zu (cap %zu), %llu records dropped, %llu taken; resident "
      "%.1f MiB at start, %.1f MiB peak, %.1f MiB at end\n",
      peakQueue, FileChangeDispatcherLimits{}.seenQueueCap, static_cast<unsigned long long>(end.seenDropped),
      static_cast<unsigned long long>(end.seenTaken), residentStart / 1024.0, peak / 1024.0, residentEnd / 1024.0);
  settings.close();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace

int main() {
  cleanPathSet();
  dispatcherDuringScan();
  return 0;
}
