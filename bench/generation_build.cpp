// Building a signature database generation from a bundle: build time and peak memory for
// bundles of 10k, 100k and 1M signatures (half byte patterns, half whole-file digests), and what
// a reload costs the scans that run meanwhile.
//
// Peak memory is the process's maximum resident set (getrusage), which only grows: the sizes
// run smallest first, so each figure is the peak up to and including that size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "units/Engine2Database.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/Scanner.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"
#include "generation/GenerationBuild.h"
#include "tests/generation/support/RecordBytes.h"
#include "units/EngineUnits.h"

namespace {

using Clock = std::chrono::steady_clock;

class Directory {
 public:
  Directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    path_ = pattern;
  }
  ~Directory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A bundle of `count` signatures: count/2 byte patterns of 12 random bytes and the rest as
// ".bmd5_v2" records of random digests, in several entries as a real bundle has them.
std::string makeBundle(const Directory& dir, int64_t count, uint32_t fts) {
  const std::string path = dir.file("bench-" + std::to_string(count) + "-" + std::to_string(fts) + ".dat");
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 random(static_cast<uint64_t>(count));
  SignatureBundle bundle;
  if (!bundle.create(fromUtf8(path), fts, 1, 2)) return "";
  const int64_t patterns = count / 2;
  const int64_t perEntry = 250000;
  for (int64_t first = 0, part = 0; first < patterns; first += perEntry, ++part) {
    std::string text;
    for (int64_t i = first; i < std::min(patterns, first + perEntry); ++i) {
      uint8_t bytes[12];
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      text += "Bench.Pattern." + std::to_string(i) + ":any,*," + toHexString(bytes, sizeof bytes) + "\n";
    }
    bundle.addBuffer(text.data(), text.size(), "part" + std::to_string(part) + ".sig");
  }
  const int64_t digests = count - patterns;
  for (int64_t first = 0, part = 0; first < digests; first += perEntry, ++part) {
    std::string records;
    for (int64_t i = first; i < std::min(digests, first + perEntry); ++i) {
      const std::string name = "Bench.Hash." + std::to_string(i);
      uint8_t md5[16];
      for (uint8_t& b : md5) b = static_cast<uint8_t>(random());
      records += static_cast<char>(name.size());
      records += name;
      records += static_cast<char>(3);
      records += "any";
      records += le32(static_cast<uint32_t>(1000 + (random() % 100000)));
      records.append(reinterpret_cast<const char*>(md5), 16);
    }
    bundle.addBuffer(records.data(), records.size(), "part" + std::to_string(part) + ".bmd5_v2");
  }
  bundle.close();
  return path;
}

double maxRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool buildOnce(const std::string& path) {
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  if (!bundle.open(fromUtf8(path))) return false;
  return Scanner::initBundle({&bundle});
}

void BM_BuildGeneration(benchmark::State& state) {
  static Directory dir;
  const std::string data = dir.file("data-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(data);
  Scanner::begin(fromUtf8(data + "/").c_str());
  const std::string bundle = makeBundle(dir, state.range(0), 0x65000001);
  for (auto _ : state) {
    if (!buildOnce(bundle)) state.SkipWithError("build failed");
  }
  state.counters["signatures"] = static_cast<double>(Scanner::signatureCount());
  state.counters["peak_rss_MiB"] = maxRssMiB();
  Scanner::end();
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_BuildGeneration)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight threads scan a small file without pause while generations are rebuilt. Figures: the
// longest time a scan waited to take its reference to the current database (goal: no wait at
// all, so about the cost of a mutex), and how long before the build returned the scans
// already held the new generation.
void BM_ReloadPauseForScans(benchmark::State& state) {
  Directory dir;
  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  Scanner::begin(fromUtf8(data + "/").c_str());
  const std::string bundles[2] = {makeBundle(dir, state.range(0), 0x65000001),
                                  makeBundle(dir, state.range(0), 0x65000002)};
  const std::string sample = dir.file("sample.bin");
  std::ofstream(sample, std::ios::binary) << std::string(4096, 'x');
  if (!buildOnce(bundles[0])) state.SkipWithError("first build failed");

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestAcquireNs{0}, scans{0};
  std::atomic<const SignatureDatabase*> seen{nullptr};
  std::atomic<int64_t> firstSeenNs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      FileScanRequest request;
      request.flags = kScanVirus;
      request.options = kOptionBytePatterns;
      request.path = fromUtf8(sample);
      while (!stop) {
        const auto before = Clock::now();
        Scanner::DatabaseReference database;
        const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
        int64_t longest = longestAcquireNs.load();
        while (waited > longest && !longestAcquireNs.compare_exchange_weak(longest, waited)) {
        }
        if (!database) continue;
        const SignatureDatabase* expected = seen.load();
        if (expected != database.get() && seen.compare_exchange_strong(expected, database.get())) {
          firstSeenNs = Clock::now().time_since_epoch().count();
        }
        int32_t settled = 0;
        unitOf<UnitSlot::AnyContent>(*database)->scan(-1, *namesOf(*database), request, &settled, nullptr, {});
        scans.fetch_add(1);
      }
    });
  }
  int64_t visibleBeforeReturnNs = 0;
  int round = 1;
  for (auto _ : state) {
    longestAcquireNs = 0;
    if (!buildOnce(bundles[round++ % 2])) state.SkipWithError("reload failed");
    const int64_t returned = Clock::now().time_since_epoch().count();
    visibleBeforeReturnNs = std::max<int64_t>(visibleBeforeReturnNs, returned - firstSeenNs.load());
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  state.counters["longest_acquire_us"] = static_cast<double>(longestAcquireNs.load()) / 1000.0;
  state.counters["new_generation_seen_before_return_us"] = static_cast<double>(visibleBeforeReturnNs) / 1000.0;
  state.counters["scans"] = static_cast<double>(scans.load());
  Scanner::end();
}
BENCHMARK(BM_ReloadPauseForScans)->Arg(10000)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
