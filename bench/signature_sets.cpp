// Whole signature sets through BinarySignatureMatcher against libyara with the same signatures
// as hex-string rules: build time, load time, and match throughput over the mixed corpus cut into
// 1 MiB buffers, one calling thread each.
//
//   bench_signature_sets [n,n,...]        (default 10000,100000)
//   VEXO_BENCH_CORPUS_MB=64               corpus size in MiB
//   VEXO_BENCH_REPEATS=2                  match passes per engine; the best one is reported
//
// Signatures: most are cut from machine binaries that are kept out of the corpus (so the hits are
// shared code, not copies), the rest are random bytes. About three in ten have two to four parts
// joined by gaps {a-b} with b at most 200, a quarter carry nibble masks or free bytes, and one in
// twenty has a location: "EOF-n,w" or a file offset "n,w", which libyara states as
// "$a in (filesize-n..filesize-n+w)" and "$a in (n..n+w)". The rest may start anywhere ("*").
// PE-relative locations are left out: the corpus holds no PE images, so they could never match.
//
// Figures: build = create, add and save for the matcher, compile for libyara; load = load of the
// saved files into a fresh matcher, load of the saved compiled rules for libyara, first once
// right after the build, then (reload) the best of five more, then (fresh) the best of three
// loads each made by a new process of this program as the first thing it does, as at daemon
// start. MB/s is wall time of the calling
// thread (the matcher hands the single-part automaton of each 1 MiB buffer to one of its
// workers) and, second, bytes per CPU second of the whole process, which counts that worker
// too. Found = (buffer, signature) pairs reported; both engines should report the
// same pairs, and the differences are listed.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/PatternSet.h"
#include "engines/matcher/BinarySignatureMatcher.h"

namespace {

using bench_corpus::Bytes;
using Clock = std::chrono::steady_clock;
constexpr size_t kBuffer = 1 << 20;
constexpr int kReloads = 5;
constexpr int kFreshLoads = 3;

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Part {
  Bytes bytes;
  Bytes mask;  // empty: every byte given
};

struct Signature {
  std::vector<Part> parts;
  std::vector<std::pair<int, int>> gaps;  // before parts[1], parts[2], ...
  std::string location = "*";
  std::string yaraCondition = "$a";
  // The start offsets the location accepts: [from, from + width], from counted back from the
  // end of the buffer when fromEnd is set; any offset when width is negative.
  bool fromEnd = false;
  int64_t from = 0, width = -1;
};

size_t distinct(const Bytes& b) { return std::set<uint8_t>(b.begin(), b.end()).size(); }

// Masks a share of the inner bytes, leaving the first and last two given and at least one run
// of four given bytes so that the part keeps an anchor.
void maybeMask(Part& p, std::mt19937_64& rng) {
  const size_t n = p.bytes.size();
  if (n < 8) return;
  static const uint8_t kinds[] = {0x00, 0xF0, 0x0F};
  p.mask.assign(n, 0xFF);
  const size_t count = 1 + rng() % (n / 4);
  for (size_t k = 0; k < count; ++k) p.mask[2 + rng() % (n - 4)] = kinds[rng() % 3];
  size_t run = 0, best = 0;
  for (uint8_t m : p.mask) best = std::max(best, run = (m == 0xFF ? run + 1 : 0));
  if (best < 4) {
    p.mask.clear();
    return;
  }
  for (size_t i = 0; i < n; ++i) p.bytes[i] &= p.mask[i];
}

Signature makeSignature(std::mt19937_64& rng, const std::vector<Bytes>& sources) {
  for (;;) {
    Signature s;
    const bool gapped = rng() % 10 < 3;
    const int parts = gapped ? 2 + static_cast<int>(rng() % 3) : 1;
    std::vector<size_t> lengths;
    size_t span = 0;
    for (int p = 0; p < parts; ++p) {
      lengths.push_back(gapped ? 4 + rng() % 9 : 8 + rng() % 25);
      span += lengths.back();
      if (p) {
        const int lo = static_cast<int>(rng() % 21);
        s.gaps.push_back({lo, lo + static_cast<int>(rng() % (201 - lo))});
        span += 200;
      }
    }
    const Bytes* src = nullptr;
    size_t at = 0;
    if (rng() % 10 < 7 && !sources.empty()) {
      src = &sources[rng() % sources.size()];
      if (src->size() <= span) continue;
      at = rng() % (src->size() - span);
    }
    bool good = true;
    for (int p = 0; p < parts && good; ++p) {
      Part part;
      if (src) {
        part.bytes.assign(src->begin() + static_cast<std::ptrdiff_t>(at),
                          src->begin() + static_cast<std::ptrdiff_t>(at + lengths[p]));
        at += lengths[p];
        if (p + 1 < parts) at += s.gaps[p].first + rng() % (s.gaps[p].second - s.gaps[p].first + 1);
      } else {
        part.bytes.resize(lengths[p]);
        for (auto& b : part.bytes) b = static_cast<uint8_t>(rng());
      }
      // Signatures are not runs of padding: ask for some variety.
      good = distinct(part.bytes) >= (gapped ? 3u : 6u);
      if (rng() % 4 == 0) maybeMask(part, rng);
      s.parts.push_back(std::move(part));
    }
    if (!good) continue;
    if (rng() % 20 == 0) {
      const uint64_t width = rng() % 4096;
      if (rng() % 2) {
        const uint64_t n = 4096 + rng() % (kBuffer - 4096);
        s.location = "EOF-" + std::to_string(n) + "," + std::to_string(width);
        s.fromEnd = true;
        s.yaraCondition = "$a in (filesize-" + std::to_string(n) + "..filesize-" + std::to_string(n) + "+" +
                          std::to_string(width) + ")";
      } else {
        const uint64_t n = rng() % (kBuffer / 2);
        s.location = std::to_string(n) + "," + std::to_string(width);
        s.yaraCondition = "$a in (" + std::to_string(n) + ".." + std::to_string(n + width) + ")";
      }
      s.from = static_cast<int64_t>(std::strtoull(s.location.c_str() + (s.fromEnd ? 4 : 0), nullptr, 10));
      s.width = static_cast<int64_t>(width);
    }
    return s;
  }
}

// One part as signature text ("4?" and "?4" for nibbles, "??" for a free byte) or as a libyara
// hex string, which spells the same tokens apart.
std::string partText(const Part& p, const char* sep) { return bench_corpus::patternText(p.bytes, p.mask, sep); }

// Built by appending: a literal in front of a temporary string trips a false overlap warning.
std::string gapText(const std::pair<int, int>& gap, const char* open, const char* close) {
  std::string out = open;
  out += std::to_string(gap.first);
  out += '-';
  out += std::to_string(gap.second);
  out += close;
  return out;
}

std::string signatureText(const Signature& s) {
  std::string out = partText(s.parts[0], "");
  for (size_t p = 1; p < s.parts.size(); ++p) {
    out += gapText(s.gaps[p - 1], "{", "}");
    out += partText(s.parts[p], "");
  }
  return out;
}

std::string yaraRule(const Signature& s, size_t id) {
  std::string out = "rule r";
  out += std::to_string(id);
  out += " { strings: $a = { ";
  out += partText(s.parts[0], " ");
  for (size_t p = 1; p < s.parts.size(); ++p) {
    out += gapText(s.gaps[p - 1], "[", "] ");
    out += partText(s.parts[p], " ");
  }
  out += "} condition: ";
  out += s.yaraCondition;
  out += " }\n";
  return out;
}

using Found = std::vector<std::pair<uint32_t, uint32_t>>;  // (buffer, signature id)

struct Figures {
  // loadSeconds: the first load after the build; reloadSeconds: the best of the loads that
  // follow it, with the files and the allocator warm.
  // freshLoadSeconds: the best load made by a new process of its own.
  double buildSeconds = -1, loadSeconds = -1, reloadSeconds = -1, freshLoadSeconds = -1, wallMBs = 0, cpuMBs = 0;
  Found found;
};

template <typename ScanBuffer>
void timePasses(const Bytes& corpus, int repeats, Figures& f, ScanBuffer scan) {
  for (int rep = 0; rep < repeats; ++rep) {
    Found found;
    const double c0 = processCpuSeconds();
    const auto t0 = Clock::now();
    for (size_t off = 0, index = 0; off < corpus.size(); off += kBuffer, ++index)
      scan(corpus.data() + off, std::min(kBuffer, corpus.size() - off), static_cast<uint32_t>(index), found);
    const double wall = since(t0), cpu = processCpuSeconds() - c0;
    f.wallMBs = std::max(f.wallMBs, corpus.size() / 1e6 / wall);
    f.cpuMBs = std::max(f.cpuMBs, corpus.size() / 1e6 / cpu);
    f.found = std::move(found);
  }
}

// Load time of the saved files in a new process of this program ("--load-once"), as the first
// thing it does: the cost at daemon start, with nothing of the build left in the allocator or
// the caches of this process. The best of kFreshLoads; -1 when no run reported a time.
double freshProcessLoad(const char* engine, const std::string& path) {
  double best = -1;
  for (int run = 0; run < kFreshLoads; ++run) {
    int out[2];
    if (pipe(out) != 0) return best;
    const pid_t child = fork();
    if (child < 0) {
      close(out[0]);
      close(out[1]);
      return best;
    }
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/proc/self/exe", "bench_signature_sets", "--load-once", engine, path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char text[64] = {};
    size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < sizeof text && (n = read(out[0], text + got, sizeof text - 1 - got)) > 0)
      got += static_cast<size_t>(n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && end != text)
      best = best < 0 ? seconds : std::min(best, seconds);
  }
  return best;
}

// The child side of freshProcessLoad: prints the seconds one load took.
int loadOnce(const char* engine, const char* path) {
  if (std::strcmp(engine, "matcher") == 0) {
    BinarySignatureMatcher matcher("Bench");
    matcher.setPath(path);
    const auto t0 = Clock::now();
    if (!matcher.load()) return 1;
    std::printf("%.6f\n", since(t0));
    return 0;
  }
  yr_initialize();
  YR_RULES* rules = nullptr;
  const auto t0 = Clock::now();
  if (yr_rules_load(path, &rules) != ERROR_SUCCESS) return 1;
  std::printf("%.6f\n", since(t0));
  yr_rules_destroy(rules);
  yr_finalize();
  return 0;
}

Figures runOurs(const std::vector<Signature>& sigs, const Bytes& corpus, int repeats,
                const std::filesystem::path& dir) {
  Figures f;
  std::vector<std::string> texts, locations;
  for (const Signature& s : sigs) texts.push_back(signatureText(s)), locations.push_back(s.location);
  const std::string base = (dir / ("set" + std::to_string(sigs.size()))).string();
  size_t rejected = 0;
  {
    BinarySignatureMatcher built("Bench");
    built.setPath(base);
    const auto t0 = Clock::now();
    if (!built.create()) {
      std::fprintf(stderr, "matcher: cannot create %s\n", base.c_str());
      return f;
    }
    for (size_t i = 0; i < sigs.size(); ++i)
      if (!built.addSignature(static_cast<int32_t>(i + 1), locations[i], texts[i], true)) ++rejected;
    built.save();
    f.buildSeconds = since(t0);
  }
  if (rejected) std::printf("  matcher rejected %zu signatures\n", rejected);
  BinarySignatureMatcher loaded("Bench");
  loaded.setPath(base);
  const auto t0 = Clock::now();
  if (!loaded.load()) {
    std::fprintf(stderr, "matcher: cannot load %s\n", base.c_str());
    return f;
  }
  f.loadSeconds = since(t0);
  for (int i = 0; i < kReloads; ++i) {
    BinarySignatureMatcher again("Bench");
    again.setPath(base);
    const auto t1 = Clock::now();
    if (!again.load()) break;
    const double seconds = since(t1);
    f.reloadSeconds = f.reloadSeconds < 0 ? seconds : std::min(f.reloadSeconds, seconds);
  }
  f.freshLoadSeconds = freshProcessLoad("matcher", base);
  const int32_t stop = 0;
  timePasses(corpus, repeats, f, [&](const uint8_t* data, size_t size, uint32_t index, Found& found) {
    for (uint32_t id : loaded.match(data, size, nullptr, &stop, false)) found.push_back({index, id});
  });
  return f;
}

struct YaraContext {
  uint32_t buffer = 0;
  Found* found = nullptr;
  size_t tooManyMatches = 0;
};

int yaraCallback(YR_SCAN_CONTEXT*, int message, void* data, void* ctx) {
  auto* c = static_cast<YaraContext*>(ctx);
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    const char* name = static_cast<YR_RULE*>(data)->identifier;
    c->found->push_back({c->buffer, static_cast<uint32_t>(std::strtoul(name + 1, nullptr, 10))});
  } else if (message == CALLBACK_MSG_TOO_MANY_MATCHES) {
    ++c->tooManyMatches;
  }
  return CALLBACK_CONTINUE;
}

struct CompileMessages {
  size_t errors = 0, warnings = 0;
};

void yaraCompileMessage(int level, const char*, int line, const YR_RULE*, const char* message, void* ctx) {
  auto* m = static_cast<CompileMessages*>(ctx);
  if (level == YARA_ERROR_LEVEL_ERROR) {
    if (m->errors++ < 5) std::fprintf(stderr, "yara: line %d: %s\n", line, message);
  } else {
    ++m->warnings;
  }
}

Figures runYara(const std::vector<Signature>& sigs, const Bytes& corpus, int repeats,
                const std::filesystem::path& dir) {
  Figures f;
  std::string text;
  for (size_t i = 0; i < sigs.size(); ++i) text += yaraRule(sigs[i], i + 1);
  CompileMessages messages;
  YR_COMPILER* compiler = nullptr;
  YR_RULES* rules = nullptr;
  const auto t0 = Clock::now();
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return f;
  yr_compiler_set_callback(compiler, yaraCompileMessage, &messages);
  const bool compiled = yr_compiler_add_string(compiler, text.c_str(), nullptr) == 0 &&
                        yr_compiler_get_rules(compiler, &rules) == ERROR_SUCCESS;
  yr_compiler_destroy(compiler);
  if (!compiled) {
    std::fprintf(stderr, "yara: %zu errors, rules not built\n", messages.errors);
    return f;
  }
  f.buildSeconds = since(t0);
  if (messages.warnings) std::printf("  libyara printed %zu warnings while compiling\n", messages.warnings);

  const std::string saved = (dir / ("rules" + std::to_string(sigs.size()))).string();
  if (yr_rules_save(rules, saved.c_str()) == ERROR_SUCCESS) {
    yr_rules_destroy(rules);
    rules = nullptr;
    const auto t1 = Clock::now();
    if (yr_rules_load(saved.c_str(), &rules) != ERROR_SUCCESS) {
      std::fprintf(stderr, "yara: cannot load %s\n", saved.c_str());
      return f;
    }
    f.loadSeconds = since(t1);
    for (int i = 0; i < kReloads; ++i) {
      YR_RULES* again = nullptr;
      const auto t2 = Clock::now();
      if (yr_rules_load(saved.c_str(), &again) != ERROR_SUCCESS) break;
      const double seconds = since(t2);
      yr_rules_destroy(again);
      f.reloadSeconds = f.reloadSeconds < 0 ? seconds : std::min(f.reloadSeconds, seconds);
    }
    f.freshLoadSeconds = freshProcessLoad("yara", saved);
  }
  YaraContext ctx;
  timePasses(corpus, repeats, f, [&](const uint8_t* data, size_t size, uint32_t index, Found& found) {
    ctx.buffer = index;
    ctx.found = &found;
    yr_rules_scan_mem(rules, data, size, 0, yaraCallback, &ctx, 0);
  });
  if (ctx.tooManyMatches) std::printf("  libyara reported too many matches %zu times\n", ctx.tooManyMatches);
  yr_rules_destroy(rules);
  return f;
}

bool partAt(const Part& p, const uint8_t* data, size_t size, size_t at) {
  if (at + p.bytes.size() > size) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i)
    if ((data[at + i] & (p.mask.empty() ? 0xFF : p.mask[i])) != p.bytes[i]) return false;
  return true;
}

bool restFrom(const Signature& s, size_t part, const uint8_t* data, size_t size, size_t end) {
  if (part == s.parts.size()) return true;
  const auto [lo, hi] = s.gaps[part - 1];
  for (size_t at = end + lo; at <= end + hi && at < size; ++at)
    if (partAt(s.parts[part], data, size, at) && restFrom(s, part + 1, data, size, at + s.parts[part].bytes.size()))
      return true;
  return false;
}

// Plain search, slow and obvious, to tell which engine is right where they differ.
bool referenceFinds(const Signature& s, const uint8_t* data, size_t size) {
  for (size_t at = 0; at < size; ++at) {
    if (s.width >= 0) {
      const int64_t start = s.fromEnd ? static_cast<int64_t>(size) - s.from : s.from;
      if (static_cast<int64_t>(at) < start || static_cast<int64_t>(at) > start + s.width) continue;
    }
    if (partAt(s.parts[0], data, size, at) && restFrom(s, 1, data, size, at + s.parts[0].bytes.size())) return true;
  }
  return false;
}

void compare(const std::vector<Signature>& sigs, const Bytes& corpus, Found ours, Found yara) {
  std::sort(ours.begin(), ours.end());
  std::sort(yara.begin(), yara.end());
  Found onlyOurs, onlyYara;
  std::set_difference(ours.begin(), ours.end(), yara.begin(), yara.end(), std::back_inserter(onlyOurs));
  std::set_difference(yara.begin(), yara.end(), ours.begin(), ours.end(), std::back_inserter(onlyYara));
  std::set<uint32_t> idsOurs, idsYara;
  for (const auto& f : ours) idsOurs.insert(f.second);
  for (const auto& f : yara) idsYara.insert(f.second);
  std::printf("  found (buffer, signature): matcher %zu, libyara %zu; only matcher %zu, only libyara %zu\n",
              ours.size(), yara.size(), onlyOurs.size(), onlyYara.size());
  std::printf("  distinct signatures found: matcher %zu, libyara %zu\n", idsOurs.size(), idsYara.size());
  auto show = [&](const Found& list, const char* who) {
    size_t present = 0;
    for (size_t k = 0; k < list.size() && k < 20; ++k) {
      const Signature& s = sigs[list[k].second - 1];
      const size_t off = size_t{list[k].first} * kBuffer;
      const bool there = referenceFinds(s, corpus.data() + off, std::min(kBuffer, corpus.size() - off));
      present += there;
      if (k < 3)
        std::printf("    only %s: buffer %u signature %u %s @ %s: plain search %s it\n", who, list[k].first,
                    list[k].second, signatureText(s).c_str(), s.location.c_str(), there ? "finds" : "does not find");
    }
    if (!list.empty())
      std::printf("    plain search confirms %zu of the first %zu found only by %s\n", present,
                  std::min<size_t>(list.size(), 20), who);
  };
  show(onlyOurs, "matcher");
  show(onlyYara, "libyara");
}

void print(const char* who, const Figures& f) {
  std::printf(
      "  %-8s build %7.2f s  load %7.3f s  reload %7.3f s  fresh %7.3f s  match %8.1f MB/s wall  %8.1f MB/s per CPU "
      "second  found %zu\n",
      who, f.buildSeconds, f.loadSeconds, f.reloadSeconds, f.freshLoadSeconds, f.wallMBs, f.cpuMBs, f.found.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--load-once") == 0) return loadOnce(argv[2], argv[3]);
  std::vector<size_t> sets = {10000, 100000};
  if (argc > 1) {
    sets.clear();
    for (char* s = argv[1]; *s;) {
      const size_t n = std::strtoul(s, &s, 10);
      if (n) sets.push_back(n);
      if (*s == ',') {
        ++s;
      } else if (*s) {
        std::fprintf(stderr, "usage: %s [n,n,...]\n", argv[0]);
        return 2;
      }
    }
  }
  const char* mbText = std::getenv("VEXO_BENCH_CORPUS_MB");
  const char* repeatText = std::getenv("VEXO_BENCH_REPEATS");
  const size_t corpusMiB = std::max<size_t>(1, mbText ? std::strtoul(mbText, nullptr, 10) : 64);
  const int repeats = std::max(1, repeatText ? std::atoi(repeatText) : 2);

  std::mt19937_64 rng(20261213);
  const bench_corpus::Corpus corpus = bench_corpus::buildCorpus(corpusMiB << 20, rng);
  std::printf(
      "corpus %zu MiB in 1 MiB buffers: binaries %zu MiB, text %zu MiB, random %zu MiB, zeros %zu MiB; best of %d "
      "passes\n",
      corpus.bytes.size() >> 20, corpus.binaryBytes >> 20, corpus.textBytes >> 20, corpus.randomBytes >> 20,
      corpus.zeroBytes >> 20, repeats);

  // The signature sets do not depend on the corpus size.
  std::mt19937_64 sigRng(20261214);
  std::vector<std::string> sourceFiles = corpus.sourceFiles;
  std::shuffle(sourceFiles.begin(), sourceFiles.end(), sigRng);
  std::vector<Bytes> sources;
  for (size_t i = 0; i < sourceFiles.size() && i < 200; ++i)
    sources.push_back(bench_corpus::readFile(sourceFiles[i], 4 << 20));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vexo-signature-sets-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  yr_initialize();
  for (size_t n : sets) {
    std::vector<Signature> sigs;
    while (sigs.size() < n) sigs.push_back(makeSignature(sigRng, sources));
    size_t gapped = 0, masked = 0, located = 0;
    for (const Signature& s : sigs) {
      gapped += s.parts.size() > 1;
      masked += std::any_of(s.parts.begin(), s.parts.end(), [](const Part& p) { return !p.mask.empty(); });
      located += s.location != "*";
    }
    std::printf("\n%zu signatures: %zu gapped, %zu with masks, %zu with a location\n", n, gapped, masked, located);
    std::fflush(stdout);
    const Figures ours = runOurs(sigs, corpus.bytes, repeats, dir);
    print("matcher", ours);
    std::fflush(stdout);
    const Figures yara = runYara(sigs, corpus.bytes, repeats, dir);
    print("libyara", yara);
    if (yara.wallMBs > 0)
      std::printf(
          "  matcher ahead by: match x%.2f wall, x%.2f per CPU second; build x%.2f; load x%.2f; reload x%.2f; fresh "
          "x%.2f\n",
          ours.wallMBs / yara.wallMBs, ours.cpuMBs / yara.cpuMBs, yara.buildSeconds / ours.buildSeconds,
          yara.loadSeconds / ours.loadSeconds, yara.reloadSeconds / ours.reloadSeconds,
          yara.freshLoadSeconds / ours.freshLoadSeconds);
    compare(sigs, corpus.bytes, ours.found, yara.found);
    std::fflush(stdout);
  }
  yr_finalize();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
