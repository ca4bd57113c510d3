// The two cloud stores under the loads the cloud client puts on them.
//
//   AddCloudData           one event row per call, each its own commit (as the queue thread
//                          writes them); rows per second.
//   ReadBatchOf100         a 100-row batch read for one destination from a 200,000-row table, the
//                          position moving on after each batch. Goal: under 5 ms a batch.
//   PurgeAndVacuum1M       one purge of a 1,000,000-row table, half of it handled by both
//                          destinations, on a sixth run, so it vacuums too; time and file size
//                          before and after. Goal: under 30 s (it holds the write lock).
//   FileStoreAddFile       new file records into a 51,000-row file store (the purge limit).
//   FileStoreReadBatch     a 256-record batch for one destination from the same table.
//
// A commit is a synced write, so the add rates follow the disk's flush latency; VEXO_BENCH_DIR
// puts the files elsewhere (a tmpfs, for instance) to tell the store's own cost from the disk's.
#include "cloud/VLCloud.h"
#include "cloud/VLFileCloud.h"

#include "foundation/TextEncoding.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path scratchParent() {
  const char* chosen = std::getenv("VEXO_BENCH_DIR");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::temp_directory_path();
}

struct Scratch {
  Scratch() {
    std::string pattern = (scratchParent() / "cloud_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    directory = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
  std::string file(const char* name) const { return directory + "/" + name; }
  std::string directory;
};

// Fills a store's file outside the store, in one transaction, with SQL over a counter n.
void fill(const std::string& path, int64_t rows, const std::string& insertSelect) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  const std::string sql =
      "BEGIN; WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
      "WHERE n < " +
      std::to_string(rows) + ") " + insertSelect + " FROM c; COMMIT;";
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "fill: %s\n", error);
    abort();
  }
  sqlite3_close(db);
}

// About the size of a process event.
const nlohmann::json& sampleEvent() {
  static const nlohmann::json event = {{"Time", 1800000000000LL},
                                       {"Category", "Event"},
                                       {"Type", "Process"},
                                       {"Trigger", "Create"},
                                       {"Engine", "ProcessMonitor"},
                                       {"UserName", "root"},
                                       {"Detected", false},
                                       {"From",
                                        {{"Process",
                                          {{"PID", 4242},
                                           {"Name", "bash"},
                                           {"CommandLine", "/bin/bash -c true"},
                                           {"GUID", "0f0e0d0c-0b0a-0908-0706-050403020100"}}}}},
                                       {"To", {{"Process", {{"PID", 1}, {"Name", "init"}}}}},
                                       {"Detail", nlohmann::json::object()}};
  return event;
}

const char* const kEventData =
    "'{\"Category\":\"Event\",\"Detail\":{},\"Engine\":\"ProcessMonitor\",\"From\":{\"Process\":{\"CommandLine\":"
    "\"/bin/bash -c true\",\"Name\":\"bash\",\"PID\":' || n || '}},\"Time\":1800000000000,\"Trigger\":\"Create\"}'";

void AddCloudData(benchmark::State& state) {
  Scratch scratch;
  VLCloud store(fromUtf8(scratch.file(VLCloud::kFileName)));
  int64_t n = 0;
  for (auto _ : state) {
    const bool added = store.addCloudData("Event", {{"GUID", std::to_string(++n)}}, sampleEvent(), 0, 0);
    benchmark::DoNotOptimize(added);
  }
  state.SetItemsProcessed(state.iterations());
}

void ReadBatchOf100(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.file(VLCloud::kFileName);
  { VLCloud create(fromUtf8(path)); }
  constexpr int64_t kRows = 200000;
  fill(path, kRows,
       std::string("INSERT INTO CloudData (Type, KeyData, CloudData, Date, SentToVL, SentToQMC) SELECT 'Event', "
                   "'{\"GUID\":\"' || n || '\"}', ") +
           kEventData + ", 1800000000, 0, 0");
  VLCloud store(fromUtf8(path));
  for (auto _ : state) {
    std::vector<nlohmann::json> items;
    std::vector<VLCloud::KeyPair> keys;
    int64_t first = 0;
    int64_t last = 0;
    store.readBatchForVL(100, items, keys, first, last);
    state.PauseTiming();
    if (items.size() != 100)
      store.setConfig("VLLastIndex", "0");
    else
      store.commitVLIndex(first, last);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void PurgeAndVacuum1M(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const std::string path = scratch.file(VLCloud::kFileName);
    { VLCloud create(fromUtf8(path)); }
    constexpr int64_t kRows = 1000000;
    fill(path, kRows,
         std::string("INSERT INTO CloudData (Type, KeyData, CloudData, Date, SentToVL, SentToQMC) SELECT 'Event', "
                     "'{\"GUID\":\"' || n || '\"}', ") +
             kEventData + ", 1800000000, n % 2, n % 2");
    auto store = std::make_unique<VLCloud>(fromUtf8(path));
    store->setConfig("VacuumPeriod", "5");
    const double before = static_cast<double>(fs::file_size(path) + fs::file_size(path + "-wal"));
    state.ResumeTiming();

    store->purge(true, 1);

    state.PauseTiming();
    store.reset();  // checkpoints the log into the file
    state.counters["MB_before"] = before / 1e6;
    state.counters["MB_after"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.ResumeTiming();
  }
}

void fillFileStore(const std::string& path, int64_t rows) {
  fill(path, rows,
       "INSERT INTO CloudFileData (Type, FileID, SHA256, QuarantinePath, Size, Date, SentToVL, SentToEDR, filePath) "
       "SELECT 1, 'ino-' || n, printf('%064d', n), '', n, 1800000000, 0, 1, '/home/user/files/document-' || n || "
       "'.pdf'");
}

void FileStoreAddFile(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.file(VLFileCloud::kFileName);
  { VLFileCloud create(fromUtf8(path)); }
  fillFileStore(path, 51000);
  VLFileCloud store(fromUtf8(path));
  int64_t n = 0;
  for (auto _ : state) {
    CloudFileRecord record;
    record.Type = 1;
    record.filePath = L"/home/user/new/file-" + std::to_wstring(++n);
    record.FileID = "new-" + std::to_string(n);
    record.SHA256 = std::string(64, 'A');
    record.Size = n;
    record.SentToEDR = true;
    benchmark::DoNotOptimize(store.addFile(record));
  }
  state.SetItemsProcessed(state.iterations());
}

void FileStoreReadBatch(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.file(VLFileCloud::kFileName);
  { VLFileCloud create(fromUtf8(path)); }
  fillFileStore(path, 51000);
  VLFileCloud store(fromUtf8(path));
  for (auto _ : state) {
    std::vector<CloudFileRecord> batch;
    benchmark::DoNotOptimize(store.readBatch(256, batch, 1, UnhandledAfter));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

}  // namespace

BENCHMARK(AddCloudData)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadBatchOf100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PurgeAndVacuum1M)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(FileStoreAddFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FileStoreReadBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
