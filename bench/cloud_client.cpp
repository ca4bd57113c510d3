// The cloud client's publishers under a burst: 100,000 events published from 8 threads at full
// speed (connection events with their process, every tenth a detected file with a file record),
// while the idle-class threads drain the queues.
//
// Printed: publish cost per event (mean, 99th percentile and slowest single call), peak resident
// memory above the idle client, events and file records refused by the bounded queues.
// Goal: peak memory within the queues' bound (under 64 MiB above idle) and no publisher ever
// waiting on the store: the slowest call stays in the microsecond range.
//
// VEXO_BENCH_DIR puts the stores elsewhere (a tmpfs, for instance).
#include "cloud/CloudClient.h"

#include "foundation/TextEncoding.h"
#include "support/CloudEventSamples.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kEventsPerThread = 12500;

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

}  // namespace

int main() {
  const std::string pattern = bench::makeScratchDirectory("cloud_client_bench");
  if (pattern.empty()) return 1;
  const std::wstring directory = fromUtf8(pattern + "/");

  long idleKiB = 0;
  long peakKiB = 0;
  uint64_t refusedEvents = 0;
  uint64_t refusedFiles = 0;
  std::vector<double> costs;
  double wallSeconds = 0;
  {
    CloudClient client(directory + L"vexo_007_03.dat", false, directory, CloudCallbacks());
    // Peak resident memory counts from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    idleKiB = statusKiB("VmRSS");

    std::vector<std::vector<double>> perThread(kThreads);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        const ProcessInfo process = bench::leanProcessOf(t);
        DetectionInfo detection;
        detection.detectionType = 1;
        std::vector<double>& mine = perThread[t];
        mine.reserve(kEventsPerThread);
        for (int n = 0; n < kEventsPerThread; ++n) {
          EventHeader header;
          header.Time = 1700000000000LL + n;
          const auto before = std::chrono::steady_clock::now();
          if (n % 10 == 9) {
            header.Type = 2;
            header.Detected = true;
            FileDetails file;
            file.path = L"/home/u/download/file" + std::to_wstring(t * kEventsPerThread + n);
            file.hashes.sha256 = std::string(64, 'c');
            client.publishFileEvent(header, process, file, detection, NetworkConnection());
          } else {
            header.Type = 3;
            client.publishConnectionEvent(header, process, bench::connectionOf(n), detection);
          }
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        }
      });
    }
    for (std::thread& publisher : publishers) publisher.join();
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    peakKiB = statusKiB("VmHWM");
    refusedEvents = client.refusedEvents();
    refusedFiles = client.refusedFileRecords();
    for (const auto& mine : perThread) costs.insert(costs.end(), mine.begin(), mine.end());
    std::printf("queued at the end: %zu events, %zu file records\n", client.queuedEvents(), client.queuedFileRecords());
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);

  std::sort(costs.begin(), costs.end());
  double total = 0;
  for (double cost : costs) total += cost;
  const double events = static_cast<double>(costs.size());
  std::printf("events published: %zu from %d threads in %.3f s (%.0f events/s)\n", costs.size(), kThreads, wallSeconds,
              events / wallSeconds);
  std::printf("publish cost per event: mean %.2f us, p99 %.2f us, slowest %.2f us\n", total / events,
              costs[static_cast<size_t>(events * 0.99)], costs.back());
  std::printf("peak resident memory above idle: %.1f MiB (idle %.1f MiB)\n", (peakKiB - idleKiB) / 1024.0,
              idleKiB / 1024.0);
  std::printf("refused: %llu events, %llu file records\n", static_cast<unsigned long long>(refusedEvents),
              static_cast<unsigned long long>(refusedFiles));
  return 0;
}
