// The hash cache on the scan path: a known-clean answer from memory (one stat and a map look-up)
// against hashing the file again, and a lookup made while a flush is filling in digests of many
// entries (the flush must not hold the entries lock while it hashes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/support/FileHashCacheTestPeer.h"

namespace {

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/vexo-bench-fhc-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, size_t size) const {
    const std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << std::string(size, 'v');
    return full;
  }
  std::wstring dataDir() const { return fromUtf8(path_ + "/"); }

 private:
  std::string path_;
};

std::unique_ptr<FileHashCache> settledCache(const Scratch& scratch) {
  auto cache = std::make_unique<FileHashCache>(scratch.dataDir());
  FileHashCacheTestPeer::setClock(*cache, [] { return static_cast<int64_t>(std::time(nullptr)) + 100; });
  return cache;
}

void BM_KnownCleanFromMemory(benchmark::State& state) {
  Scratch scratch;
  auto cache = settledCache(scratch);
  const std::string path = scratch.file("clean", static_cast<size_t>(state.range(0)));
  cache->markClean(path, "", "", "", 1, "");
  for (auto _ : state) benchmark::DoNotOptimize(cache->isKnownClean(path));
}
BENCHMARK(BM_KnownCleanFromMemory)->Arg(4096)->Arg(16 << 20);

void BM_HashAgain(benchmark::State& state) {
  Scratch scratch;
  const std::string path = scratch.file("clean", static_cast<size_t>(state.range(0)));
  std::string md5, sha1, sha256;
  for (auto _ : state) benchmark::DoNotOptimize(FileHashCache::computeDigests(path, &md5, &sha1, &sha256, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashAgain)->Arg(4096)->Arg(16 << 20);

// Latency of isKnownClean on one thread while another flushes entries that each need SHA-512.
void BM_KnownCleanDuringFlush(benchmark::State& state) {
  Scratch scratch;
  auto cache = settledCache(scratch);
  const std::string looked = scratch.file("looked", 4096);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 64; ++i) cache->markClean(scratch.file("f" + std::to_string(i), 1 << 20), "", "", "", 1, "");
    cache->markClean(looked, "", "", "", 1, "");
    std::thread flusher([&] { cache->flush(); });
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache->isKnownClean(looked));
    state.PauseTiming();
    flusher.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KnownCleanDuringFlush)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
