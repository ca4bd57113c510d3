// Throughput of the masked multi-pattern matcher against two peer engines (a regular-expression
// library in block mode and the YARA library with hex strings) on the same pattern sets and the
// same corpus, one thread each, plus a plain memory pass as the ceiling.
//
//   bench_pattern_matcher [--size MiB] [--region KiB] [--sets 1000,10000,100000] [--rounds 5]
//                         [--no-yara] [--no-regex] [--wide 0-2] [--fully-given]
//
// Ours and the regex library scan in alternating rounds; each figure is the median of the rounds
// with the lowest and highest, and the ratio is taken round by round. YARA runs once per set.
//
// Pattern sets: 8 to 40 bytes, most cut from machine binaries that are kept out of the corpus,
// the rest random; a quarter carry nibble masks or free bytes (--fully-given drops those before
// either engine builds, so the figure shows the matcher where the regex library is strongest). Corpus: machine
// binaries, text, random bytes and zeros, scanned region by region (matches never span regions).
#include <time.h>
#include <yara.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef VEXO_HAVE_HYPERSCAN
#include <hs.h>
#endif

#include "bench/support/PatternSet.h"
#include "engines/matcher/PatternMatcher.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Per-core figures: the scans are timed by the CPU time of the scanning thread, so that other
// work on a shared machine does not count against an engine.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock, duration>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

using bench_corpus::Pattern;

double mbps(size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// "median (lowest to highest)" of a set of figures.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%9.2f (%.2f to %.2f)", v[v.size() / 2], v.front(), v.back());
  return buf;
}

struct Result {
  double mbPerSecond = 0;
  uint64_t hits = 0;
  double buildSeconds = 0;
};

// One engine built over one pattern set; pass() scans the whole corpus once and answers its
// processor seconds, adding the hits it found.
struct Engine {
  virtual ~Engine() = default;
  virtual double pass(const Bytes& corpus, size_t region, uint64_t& hits) = 0;
  double buildSeconds = 0;
};

struct Ours : Engine {
  PatternMatcher m{4};
  std::unique_ptr<PatternHitArray> found = std::make_unique<PatternHitArray>();
  explicit Ours(const std::vector<Pattern>& pats) {
    auto t0 = Clock::now();
    for (const Pattern& p : pats)
      m.addPattern(static_cast<uint16_t>(p.bytes.size()), p.bytes.data(), p.mask.empty() ? nullptr : p.mask.data());
    m.build();
    buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double pass(const Bytes& corpus, size_t region, uint64_t& hits) override {
    PatternScanState st(m);
    auto t1 = CpuClock::now();
    for (size_t off = 0; off < corpus.size(); off += region) {
      st.setRegion(corpus.data() + off, std::min(region, corpus.size() - off));
      do {
        found->count = 0;
        m.scanRegion(st, *found, nullptr);
        hits += found->count;
      } while (st.cursor != st.regionEnd);
    }
    return std::chrono::duration<double>(CpuClock::now() - t1).count();
  }
};

#ifdef VEXO_HAVE_HYPERSCAN
std::string toRegex(const Pattern& p) {
  std::string re;
  char buf[16];
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    const uint8_t m = p.mask.empty() ? 0xFF : p.mask[i];
    const uint8_t b = p.bytes[i];
    if (m == 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      re += buf;
    } else if (m == 0x00) {
      re += ".";
    } else if (m == 0xF0) {
      std::snprintf(buf, sizeof buf, "[\\x%02x-\\x%02x]", b, b | 0x0F);
      re += buf;
    } else {
      re += "[";
      for (int h = 0; h < 16; ++h) {
        std::snprintf(buf, sizeof buf, "\\x%02x", (h << 4) | (b & 0x0F));
        re += buf;
      }
      re += "]";
    }
  }
  return re;
}

int countHit(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<uint64_t*>(ctx);
  return 0;
}

struct RegexEngine : Engine {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
  explicit RegexEngine(const std::vector<Pattern>& pats) {
    std::vector<std::string> res;
    for (const Pattern& p : pats) res.push_back(toRegex(p));
    std::vector<const char*> exprs;
    std::vector<unsigned> flags(pats.size(), HS_FLAG_DOTALL), ids(pats.size());
    for (size_t i = 0; i < pats.size(); ++i) exprs.push_back(res[i].c_str()), ids[i] = static_cast<unsigned>(i);
    hs_compile_error_t* err = nullptr;
    auto t0 = Clock::now();
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         nullptr, &db, &err) != HS_SUCCESS) {
      std::fprintf(stderr, "regex engine: compile failed: %s\n", err ? err->message : "?");
      hs_free_compile_error(err);
      db = nullptr;
      return;
    }
    buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    hs_alloc_scratch(db, &scratch);
  }
  ~RegexEngine() override {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
  double pass(const Bytes& corpus, size_t region, uint64_t& hits) override {
    if (!db) return 0;
    auto t1 = CpuClock::now();
    for (size_t off = 0; off < corpus.size(); off += region)
      hs_scan(db, reinterpret_cast<const char*>(corpus.data() + off),
              static_cast<unsigned>(std::min(region, corpus.size() - off)), 0, scratch, countHit, &hits);
    return std::chrono::duration<double>(CpuClock::now() - t1).count();
  }
};
#endif

int yaraCallback(YR_SCAN_CONTEXT*, int message, void*, void* ctx) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<uint64_t*>(ctx);
  return CALLBACK_CONTINUE;
}

void yaraCompileError(int, const char*, int line, const YR_RULE*, const char* message, void*) {
  std::fprintf(stderr, "yara: line %d: %s\n", line, message);
}

// One rule per pattern; the figure counts matching rules per region, not single occurrences.
Result runYara(const std::vector<Pattern>& pats, const Bytes& corpus, size_t region) {
  Result r;
  std::string text;
  char buf[8];
  for (size_t i = 0; i < pats.size(); ++i) {
    text += "rule r" + std::to_string(i) + " { strings: $a = { ";
    const Pattern& p = pats[i];
    for (size_t j = 0; j < p.bytes.size(); ++j) {
      const uint8_t m = p.mask.empty() ? 0xFF : p.mask[j];
      static const char hex[] = "0123456789ABCDEF";
      buf[0] = (m & 0xF0) ? hex[p.bytes[j] >> 4] : '?';
      buf[1] = (m & 0x0F) ? hex[p.bytes[j] & 0x0F] : '?';
      buf[2] = ' ';
      text.append(buf, 3);
    }
    text += "} condition: $a }\n";
  }
  auto t0 = Clock::now();
  YR_COMPILER* compiler = nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return r;
  yr_compiler_set_callback(compiler, yaraCompileError, nullptr);
  if (yr_compiler_add_string(compiler, text.c_str(), nullptr) != 0 ||
      yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) {
    yr_compiler_destroy(compiler);
    return r;
  }
  yr_compiler_destroy(compiler);
  r.buildSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto t1 = CpuClock::now();
  for (size_t off = 0; off < corpus.size(); off += region)
    yr_rules_scan_mem(rules, corpus.data() + off, std::min(region, corpus.size() - off), 0, yaraCallback, &r.hits, 0);
  r.mbPerSecond = mbps(corpus.size(), std::chrono::duration<double>(CpuClock::now() - t1).count());
  yr_rules_destroy(rules);
  return r;
}

double memoryPass(const Bytes& corpus) {
  auto t0 = CpuClock::now();
  uint64_t sum = 0;
  for (int rep = 0; rep < 3; ++rep) {
    // Eight bytes at a time in 16-bit lanes, folded before a lane can overflow.
    size_t i = 0;
    while (i + 8 <= corpus.size()) {
      uint64_t lanes = 0;
      for (int k = 0; k < 128 && i + 8 <= corpus.size(); ++k, i += 8) {
        uint64_t w;
        std::memcpy(&w, corpus.data() + i, 8);
        lanes += (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
      }
      sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    }
    for (; i < corpus.size(); ++i) sum += corpus[i];
  }
  const double s = std::chrono::duration<double>(CpuClock::now() - t0).count();
  std::printf("plain memory pass (sum of bytes %llu): %.0f MB/s\n", static_cast<unsigned long long>(sum / 3),
              mbps(corpus.size() * 3, s));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 256, regionKiB = 1024;
  bool withYara = true, withRegex = true, fullyGiven = false;
  int rounds = 5;
  std::vector<size_t> sets = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      sizeMiB = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--region" && i + 1 < argc) {
      regionKiB = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--sets" && i + 1 < argc) {
      sets.clear();
      for (char* s = argv[++i]; *s;) {
        sets.push_back(std::strtoul(s, &s, 10));
        if (*s == ',') ++s;
      }
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-yara") {
      withYara = false;
    } else if (a == "--no-regex") {
      withRegex = false;
    } else if (a == "--fully-given") {
      fullyGiven = true;
    } else if (a == "--wide" && i + 1 < argc) {
      // How the matcher fares on processors with fewer wide instructions than this one.
      PatternMatcher::capWideScan(std::atoi(argv[++i]));
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--size MiB] [--region KiB] [--sets n,n,...] [--rounds n] [--no-yara] [--no-regex] [--wide 0-2] "
          "[--fully-given]\n",
          argv[0]);
      return 2;
    }
  }
  const size_t total = sizeMiB << 20, region = std::max<size_t>(regionKiB, 1) << 10;

  std::mt19937_64 rng(20261213);
  const bench_corpus::Corpus built = bench_corpus::buildCorpus(total, rng);
  const Bytes& corpus = built.bytes;
  std::printf(
      "corpus %zu MiB: binaries %zu MiB (%zu files to choose from), text %zu MiB, random %zu MiB, zeros %zu MiB; "
      "regions of %zu KiB\n",
      corpus.size() >> 20, built.binaryBytes >> 20, built.corpusFiles, built.textBytes >> 20, built.randomBytes >> 20,
      built.zeroBytes >> 20, region >> 10);

  const std::vector<Bytes> sources = bench_corpus::readSources(built.sourceFiles, rng);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine load %.1f %.1f %.1f at the start\n", load[0], load[1], load[2]);
  memoryPass(corpus);
  yr_initialize();
  for (size_t n : sets) {
    std::vector<Pattern> pats = bench_corpus::makePatternSet(n, rng, sources);
    const size_t masked = std::count_if(pats.begin(), pats.end(), [](const Pattern& p) { return !p.mask.empty(); });
    // The set is drawn in full either way, so that the rest of the run sees the same random
    // sequence and the kept patterns are exactly the fully given ones of the default set.
    if (fullyGiven) std::erase_if(pats, [](const Pattern& p) { return !p.mask.empty(); });
    // A pattern without two whole bytes side by side has no anchor: the matcher never finds it,
    // while the regex library does, so the hit counts may differ by its occurrences.
    const size_t unanchored = std::count_if(pats.begin(), pats.end(), [](const Pattern& p) {
      for (size_t j = 0; j + 1 < p.mask.size(); ++j)
        if (p.mask[j] == 0xFF && p.mask[j + 1] == 0xFF) return false;
      return !p.mask.empty();
    });
    if (fullyGiven)
      std::printf("\n%zu patterns, fully given only: %zu kept, %zu with masks dropped\n", n, pats.size(), masked);
    else
      std::printf("\n%zu patterns (%zu with masks, %zu without two whole bytes side by side)\n", n, masked, unanchored);
    // Rounds alternate which engine goes first; each round's ratio is taken from its own two
    // passes, so that a change in the machine's load between rounds moves both sides.
    Ours ours(pats);
#ifdef VEXO_HAVE_HYPERSCAN
    std::unique_ptr<RegexEngine> hs = withRegex ? std::make_unique<RegexEngine>(pats) : nullptr;
#else
    std::unique_ptr<Engine> hs;
#endif
    std::vector<double> ourRates, hsRates, ratios;
    uint64_t ourHits = 0, hsHits = 0;
    for (int round = 0; round < rounds; ++round) {
      uint64_t a = 0, b = 0;
      double ta = 0, tb = 0;
      if (round % 2 == 0) ta = ours.pass(corpus, region, a);
      if (hs) tb = hs->pass(corpus, region, b);
      if (round % 2 == 1) ta = ours.pass(corpus, region, a);
      ourHits = a, hsHits = b;
      ourRates.push_back(mbps(corpus.size(), ta));
      if (hs && tb > 0) {
        hsRates.push_back(mbps(corpus.size(), tb));
        ratios.push_back(tb / ta);
      }
    }
    std::printf("  PatternMatcher   %s MB/s  build %6.2f s  hits %llu\n", spread(ourRates).c_str(), ours.buildSeconds,
                static_cast<unsigned long long>(ourHits));
    if (!hsRates.empty()) {
      std::printf("  regex engine     %s MB/s  build %6.2f s  hits %llu\n", spread(hsRates).c_str(), hs->buildSeconds,
                  static_cast<unsigned long long>(hsHits));
      std::printf("  ratio PatternMatcher / regex engine: %s%s\n", spread(ratios).c_str(),
                  ourHits == hsHits ? "" : "  (hit counts differ)");
    } else {
      std::printf("  regex engine     not run\n");
    }
    const double ourBest = *std::max_element(ourRates.begin(), ourRates.end());
    if (withYara) {
      const Result y = runYara(pats, corpus, region);
      std::printf("  YARA             %9.1f MB/s  build %6.2f s  matching rules per region %llu\n", y.mbPerSecond,
                  y.buildSeconds, static_cast<unsigned long long>(y.hits));
      if (y.mbPerSecond > 0) std::printf("  ratio PatternMatcher (best round) / YARA: %.2f\n", ourBest / y.mbPerSecond);
    }
  }
  yr_finalize();
  getloadavg(load, 3);
  std::printf("\nmachine load %.1f %.1f %.1f at the end\n", load[0], load[1], load[2]);
  return 0;
}
