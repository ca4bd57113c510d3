// A burst of detections: 1,000 malware reports in a row into a fresh report database, with
// the settings gate read and the last-malware settings written for each, as the detection
// reporter does. Goal: under 1 s for the burst, along the road detections take (queue ->
// "ThreatReporter" thread -> report database: detectionsThroughTheReporter).
//
// A report written on its own is its own synced transaction, so the wall time follows the
// disk's flush latency; the CPU time is the program's own cost. The reporter writes the
// records it finds queued together in one transaction. VEXO_BENCH_DIR puts the files
// elsewhere (a tmpfs, for instance) to tell the two apart.
#include "service/ThreatReporter.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include "foundation/SqliteEasy.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kReportsPerBurst = 1000;

fs::path scratchParent() {
  const char* chosen = std::getenv("VEXO_BENCH_DIR");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path();
}

// A clock that has always moved on by the cache's whole lifetime: every report collects the
// machine identity again, as it did before the identity was shared.
ReportIdentityCache::Clock everCollectingClock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += ReportIdentityCache::kMaxAge; };
}

struct Scratch {
  explicit Scratch(bool sharedIdentity)
      : reports(sharedIdentity ? std::make_unique<ReportDatabase>()
                               : std::make_unique<ReportDatabase>(&ReportIdentityCache::collectFromMachine,
                                                                  everCollectingClock())) {
    std::string pattern = (scratchParent() / "report_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    directory = pattern;
    settings.open(directory + "/vexo_001.dat");
    settings.setInt("CC.Reporting.SG.malwareFound", 1, true);
    reports->open(directory + "/vexo_002.dat");
  }
  ~Scratch() {
    reports->finalize();
    settings.close();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  std::unique_ptr<ReportDatabase> reports;  // collects the real machine identity
  std::string directory;
  SettingsDatabase settings;
};

ThreatReport threat(int n, bool sameMalware) {
  ThreatReport report;
  report.malwareName = sameMalware ? L"Trojan.Generic.1" : L"Trojan.Generic." + std::to_wstring(n);
  report.finalAction = 3;
  report.filePath = L"/home/user/downloads/file" + std::to_wstring(n) + L".bin";
  report.processUserName = L"user";
  report.processExecutable = L"/usr/bin/cp";
  report.sha1 = L"a9993e364706816aba3e25717850c26c9cd0d89d";
  report.origin = 8;
  report.accessCode = 0;
  return report;
}

// range(0): 1 when every report names the same malware (the last-malware settings then stay
// unchanged after the first), 0 when each names another one.
// range(1): 1 when the reports share one machine identity, 0 when each collects its own.
void malwareReportsInARow(benchmark::State& state) {
  SqliteEasy::initialize(false);
  const bool sameMalware = state.range(0) != 0;
  const bool sharedIdentity = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>(sharedIdentity);
    state.ResumeTiming();
    for (int n = 0; n < kReportsPerBurst; ++n) {
      scratch->reports->reportMalwareFound(scratch->settings, threat(n, sameMalware));
    }
    state.PauseTiming();
    if (scratch->reports->lastReportId() != kReportsPerBurst) state.SkipWithError("lost reports");
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kReportsPerBurst);
}

ThreatRecord threatRecord(int n, bool sameMalware) {
  ThreatRecord record;
  record.detectionName = sameMalware ? L"Trojan.Generic.1" : L"Trojan.Generic." + std::to_wstring(n);
  record.outcome = 3;
  record.path = L"/home/user/downloads/file" + std::to_wstring(n) + L".bin";
  record.userName = L"user";
  record.processPath = L"/usr/bin/cp";
  record.sha256Text = L"a9993e364706816aba3e25717850c26c9cd0d89d";
  record.origin = 8;
  record.accessClass = 0;
  record.objectType = kThreatObjectFile;
  return record;
}

// The detections are queued one after the other while the reporter thread runs, as scans
// queue them; the burst ends when the reporter has written every report.
void detectionsThroughTheReporter(benchmark::State& state) {
  SqliteEasy::initialize(false);
  const bool sameMalware = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>(true);
    ThreatQueue queue;
    std::atomic<bool> running{true};
    ThreatReporter reporter(queue, running, scratch->reports.get(), &scratch->settings, FileEventSink{});
    reporter.start();
    state.ResumeTiming();
    for (int n = 0; n < kReportsPerBurst; ++n) queue.push(threatRecord(n, sameMalware));
    reporter.stop();  // returns once the queue is written
    state.PauseTiming();
    if (scratch->reports->lastReportId() != kReportsPerBurst) state.SkipWithError("lost reports");
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kReportsPerBurst);
}

}  // namespace

BENCHMARK(detectionsThroughTheReporter)
    ->ArgNames({"sameMalware"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(malwareReportsInARow)
    ->ArgNames({"sameMalware", "sharedIdentity"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
