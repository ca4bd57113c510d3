// Settings store: the hot read path from many threads, and the first start of a store.
//   bench_settings_store --benchmark_filter=GetInt
// Goals: lookups scale across reader threads (they share the cache lock); a first start
// (open of a new file and every default) stays well under a second.
#include "foundation/SqliteEasy.h"
#include "settings/ConfigDefaults.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string makeTempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

// One store with every default, shared by the reader threads.
SettingsDatabase& filledStore() {
  static SettingsDatabase* store = [] {
    SqliteEasy::initialize(false);
    static std::string directory = makeTempDirectory();
    auto* s = new SettingsDatabase();
    s->open(directory + "/vexo_001.dat");
    writeConfigDefaults(*s);
    return s;
  }();
  return *store;
}

const char* const kKeys[] = {"Scan.ScanCompressedDepth",
                             "SG.Active",
                             "CC.Quarantine.MaxSizeMb",
                             "SG.ExtensionFilter_Type",
                             "Scan.DefAct.Sig.Quarantine",
                             "CC.Reporting.SG.malwareFound",
                             "DC.Active",
                             "Not.A.Key"};

void BM_GetInt(benchmark::State& state) {
  SettingsDatabase& store = filledStore();
  size_t i = static_cast<size_t>(state.thread_index());
  int64_t sum = 0;
  for (auto _ : state) {
    sum += store.getInt(kKeys[i++ % std::size(kKeys)], 0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInt)->Threads(1)->Threads(8)->Iterations(1000000)->UseRealTime();

// Open of a new file (creation, conversion to the scrambled form) and every default.
void BM_FirstStart(benchmark::State& state) {
  SqliteEasy::initialize(false);
  for (auto _ : state) {
    state.PauseTiming();
    std::string directory = makeTempDirectory();
    state.ResumeTiming();
    {
      SettingsDatabase store;
      store.open(directory + "/vexo_001.dat");
      writeConfigDefaults(store);
    }
    state.PauseTiming();
    std::filesystem::remove_all(directory);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// writeConfigDefaults alone on a freshly opened store.
void BM_FirstStartDefaults(benchmark::State& state) {
  SqliteEasy::initialize(false);
  for (auto _ : state) {
    state.PauseTiming();
    std::string directory = makeTempDirectory();
    auto store = std::make_unique<SettingsDatabase>();
    store->open(directory + "/vexo_001.dat");
    store->getText("", L"");
    state.ResumeTiming();
    writeConfigDefaults(*store);
    state.PauseTiming();
    store.reset();
    std::filesystem::remove_all(directory);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStartDefaults)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // The log lines of every open would bury the figures.
  if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
