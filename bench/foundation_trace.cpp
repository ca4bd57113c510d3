// Cost of a trace call with the trace off (the usual case in the field) and on (written to
// /dev/null), and throughput of the built-in digests.
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Md5Digest.h"
#include "foundation/ServiceValues.h"
#include "foundation/Sha1Digest.h"
#include "foundation/TextEncoding.h"
#include "foundation/support/LogTestHooks.h"
#include "foundation/VlPerfMon.h"

namespace {

// A throw-away data directory holding a trace document with the wanted switch.
class TraceSetup {
 public:
  // Points the global dataDirectory at a fresh directory for the object's lifetime, so two of
  // these must not overlap except strictly nested.
  explicit TraceSetup(bool on) {
    char pattern[] = "/tmp/vexo-bench-XXXXXX";
    if (!::mkdtemp(pattern)) abort();
    dir_ = pattern;
    saved_ = dataDirectory;
    dataDirectory = fromUtf8(dir_ + "/");
    // The temporary stream is destroyed at the end of this statement, so the document is closed on
    // disk before the gate is reset.
    std::ofstream(dir_ + "/debugConfigJson")
        << (on ? R"({"EnabledOutputDebugString": true})" : R"({"EnabledOutputDebugString": false})");
    resetTraceGateForTesting();
  }
  ~TraceSetup() {
    // The old directory goes back before the gate is reset, so nothing after the reset looks in
    // the directory about to be removed.
    dataDirectory = saved_;
    resetTraceGateForTesting();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::wstring saved_;
};

void BM_DebugTraceOff(benchmark::State& state) {
  TraceSetup setup(false);
  for (auto _ : state) debugTrace("Scanning %s at %d\n", "/usr/bin/ls", 42);
}
BENCHMARK(BM_DebugTraceOff);

void BM_DebugTraceOnToDevNull(benchmark::State& state) {
  TraceSetup setup(true);
  // Text already buffered must leave before descriptor 2 is redirected, or it would end up in
  // /dev/null.
  std::fflush(stderr);
  // Keeps the real stderr open under another number, since dup2 closes what descriptor 2 referred
  // to.
  const int saved = ::dup(2);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  ::dup2(::fileno(devNull), 2);
  for (auto _ : state) debugTrace("Scanning %s at %d\n", "/usr/bin/ls", 42);
  // Flushes while descriptor 2 is still /dev/null, so no leftover trace text reaches the restored
  // stderr.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(devNull);
}
BENCHMARK(BM_DebugTraceOnToDevNull);

void BM_ProfilerOff(benchmark::State& state) {
  auto& profiler = VlPerformance::VlPerfMon::GetInstance();
  for (auto _ : state) {
    // The timer dies at the end of each pass, so its destructor is part of the measured cost.
    VlPerformance::ScopeTimer timer = profiler.StartScopeTimer("Scanner.Scan");
    profiler.AddHitCount("Scanner.Scan.PathExclude", 1);
    benchmark::DoNotOptimize(timer);
  }
}
BENCHMARK(BM_ProfilerOff);

void BM_Md5(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  uint8_t out[16];
  for (auto _ : state) {
    md5Digest(out, data.data(), static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// At 64 bytes MD5 padding adds a whole block, so two blocks are hashed for one of data; at 4096 it
// is 65 for 64.
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha1(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xA5);
  uint8_t out[20];
  for (auto _ : state) {
    sha1Digest(out, data.data(), static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
