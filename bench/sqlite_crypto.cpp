// Cost of the scrambling file layer: a 100,000-row insert in one transaction and a full table
// scan from a cold connection, through "crypto" and through plain "unix". After the runs the
// program prints crypto/unix for each workload; the goal is an overhead under 30%.
//
// fsync is switched off so that the figures show the layer's own work rather than the disk.

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/SqliteEasy.h"

namespace {

// Measures the same SQLite work twice, once per layer name, and compares the two timings. The
// benchmarks pick a layer by index, open a scratch database through it and fill it with identical
// rows. The reporter collects their timings as they finish, and main prints the ratios after the
// last run. The crypto layer has to be registered before any benchmark opens a database.
constexpr int kRows = 100000;
const char* const kLayers[] = {"unix", "crypto"};

std::string& scratchDirectory() {
  static std::string directory = [] {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array. The
    // static initialiser runs once, and later calls return the same directory.
    char pattern[] = "/tmp/vexo-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return directory;
}

void removeDatabase(const std::string& path) {
  // The side files go too, since a leftover journal could be applied to a new database of the same
  // name.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

sqlite3* openThrough(const std::string& path, const char* layer) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, layer) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s through %s\n", path.c_str(), layer);
    std::abort();
  }
  // This setting belongs to the connection and is not stored in the file, so each open repeats it.
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  return db;
}

// Expects a database without table t. The explicit BEGIN keeps the rows from being committed one
// by one.
void fill(sqlite3* db) {
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value INTEGER); BEGIN;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(name, value) VALUES(?, ?)", -1, &insert, nullptr);
  char name[64];
  for (int i = 0; i < kRows; ++i) {
    const int n = std::snprintf(name, sizeof name, "/usr/lib/x86_64-linux-gnu/file-%08d.so", i);
    // SQLITE_STATIC makes SQLite read the buffer without copying it, so name must stay unchanged
    // until the step is done.
    sqlite3_bind_text(insert, 1, name, n, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i) * 7919);
    sqlite3_step(insert);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void insertRows(benchmark::State& state) {
  const char* layer = kLayers[state.range(0)];
  const std::string path = scratchDirectory() + "/insert-" + layer + ".db";
  for (auto _ : state) {
    // Deleting the old file is not timed; open, fill and close are.
    state.PauseTiming();
    removeDatabase(path);
    state.ResumeTiming();
    sqlite3* db = openThrough(path, layer);
    fill(db);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(layer);
  removeDatabase(path);
}

void scanTable(benchmark::State& state) {
  const char* layer = kLayers[state.range(0)];
  const std::string path = scratchDirectory() + "/scan-" + layer + ".db";
  removeDatabase(path);
  sqlite3* filled = openThrough(path, layer);
  fill(filled);
  sqlite3_close(filled);
  for (auto _ : state) {
    // A new connection starts with an empty page cache, so every page passes the layer.
    sqlite3* db = openThrough(path, layer);
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, value FROM t", -1, &scan, nullptr);
    sqlite3_int64 total = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      total += sqlite3_column_bytes(scan, 0) + sqlite3_column_int64(scan, 1);
    }
    benchmark::DoNotOptimize(total);
    // The statement must be finalized first, or sqlite3_close would refuse with SQLITE_BUSY.
    sqlite3_finalize(scan);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(layer);
  removeDatabase(path);
}

// The arguments index kLayers and become the name suffixes "/0" and "/1" that printRatios looks
// up.
BENCHMARK(insertRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(scanTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
        // The accumulated time covers all iterations: 2 s over 4 iterations is stored as 0.5. A
        // repeated run overwrites the earlier figure.
        perIteration_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    for (const char* workload : {"insertRows", "scanTable"}) {
      const auto plain = perIteration_.find(std::string(workload) + "/0");
      const auto scrambled = perIteration_.find(std::string(workload) + "/1");
      // A workload left out by a benchmark filter has no entry and is skipped.
      if (plain == perIteration_.end() || scrambled == perIteration_.end() || plain->second <= 0) continue;
      // For example, 60 ms against 50 ms gives 1.200, printed as +20.0%.
      const double ratio = scrambled->second / plain->second;
      std::printf("%-10s crypto/unix = %.3f (overhead %+.1f%%, goal < +30%%)\n", workload, ratio,
                  (ratio - 1.0) * 100.0);
    }
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  if (SqliteEasy::initialize(false) != SQLITE_OK) {
    std::fprintf(stderr, "cannot register the crypto layer\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatios();
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
  return 0;
}
