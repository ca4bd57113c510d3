// Files per second through Scanner::scanFile with no engines plugged in: the fixed cost of the
// scan flow (database reference, cache question, exception check, open, head read and
// classification, collection, cache store) over 10,000 small files.
//   bench_scanner_scanfile
// Cold: the stand-in hash cache knows nothing and the files' pages were dropped from the page
// cache before the pass (where the kernel allows it). Warm: the cache knows every file as clean,
// so the scan answers before opening the file. Goal: the warm pass costs no I/O and is at least
// ten times the cold one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"

namespace {

constexpr int kFiles = 10000;

std::mutex cacheMutex;
std::unordered_set<std::wstring> cleanFiles;

class BenchCleanCache : public CleanFileCache {
 public:
  bool isKnownClean(const CleanFileQuery& file) override {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cleanFiles.count(file.path) != 0;
  }
  void markClean(const CleanFileQuery& file, const uint8_t*, const uint8_t*, const uint8_t*) override {
    std::lock_guard<std::mutex> lock(cacheMutex);
    cleanFiles.insert(file.path);
  }
} benchCleanCache;

struct Corpus {
  std::string directory;
  std::vector<std::string> files;
  std::vector<std::wstring> widePaths;
};

Corpus& corpus() {
  static Corpus* made = [] {
    auto* c = new Corpus;
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    c->directory = pattern + "/";
    std::filesystem::create_directory(c->directory + "Temp");
    uint32_t x = 12345;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = c->directory + "file" + std::to_string(i) + (i % 3 == 0 ? ".js" : ".bin");
      std::string bytes(512 + (i % 8) * 448, '\0');
      for (char& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<char>(x >> 16);
      }
      if (i % 4 == 0) bytes.replace(0, 2, "MZ");
      if (i % 4 == 1) bytes.replace(0, 4, "%PDF");
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
      std::fclose(f);
      c->files.push_back(path);
      c->widePaths.push_back(fromUtf8(path));
    }

    Scanner::setCleanCache(&benchCleanCache);
    Scanner::begin(fromUtf8(c->directory).c_str());
    auto* database = new SignatureDatabase;
    database->generation = 1;
    database->malwareFlags = std::make_unique<MalwareFlagTable>();
    database->fileTypeRules = std::make_unique<RulePatternSet>();
    database->fileTypeRules->addRule("pe", "off,0,4D5A");
    database->fileTypeRules->addRule("pdf", "off,0,25504446");
    database->fileTypeRules->addRule("js", "ext,js");
    database->fileTypeRules->addRule("zip", "off,0,504B0304");
    Scanner::publishDatabase(database);
    return c;
  }();
  return *made;
}

void dropPageCache(const Corpus& c) {
  for (const std::string& path : c.files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void scanAll(const Corpus& c, benchmark::State& state) {
  FileScanRequest request;
  request.flags = kScanVirus;
  request.options = 7 | kOptionClassifiedOnly;
  int64_t answered = 0;
  for (const std::wstring& path : c.widePaths) {
    request.path = path;
    FileScanResult result;
    answered += Scanner::scanFile(request, result) == kScanAnswered;
  }
  if (answered != kFiles) state.SkipWithError("a scan was not answered");
}

void BM_ScanFileCold(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      cleanFiles.clear();
    }
    dropPageCache(c);
    state.ResumeTiming();
    scanAll(c, state);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanFileCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hash cache is empty but the files are in the page cache: the flow's own cost.
void BM_ScanFilePageCached(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      cleanFiles.clear();
    }
    state.ResumeTiming();
    scanAll(c, state);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanFilePageCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanFileWarm(benchmark::State& state) {
  Corpus& c = corpus();
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    cleanFiles.insert(c.widePaths.begin(), c.widePaths.end());
  }
  for (auto _ : state) scanAll(c, state);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanFileWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Scanner::end();
  std::error_code ignored;
  std::filesystem::remove_all(corpus().directory, ignored);
  return 0;
}
