// Match throughput of BinarySignatureMatcher over buffers of the sizes the units hand it (small
// buffers on the caller, medium ones with a worker, large ones by regions), one buffer of
// repeated short parts, and the same signatures as hex-string rules through libyara for
// comparison. A second set stresses the chain state: gapped signatures whose parts repeat with
// period one or two over a whole buffer, with gaps up to 200 bytes (also through libyara) or
// open gaps. A third set is the whole scanner's workload: 10,000 patterns (some masked, some
// gapped) cut from every other program of /usr/bin and matched over all of them, where common
// code makes nearly every file hit, or cut from text or from the whole tree's mix and matched over
// 600 libraries, or the whole-tree benchmark's own cut matched over every file of its five largest
// folders; files/s on one thread, beside libyara on the same files.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <yara.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/support/DetectionComparison.h"
#include "engines/matcher/BinarySignatureMatcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Signature {
  std::vector<Bytes> parts;
  std::vector<std::pair<int, int>> gaps;
};

std::vector<Signature> makeSignatures(size_t n) {
  std::mt19937 rng(42);
  std::vector<Signature> out;
  for (size_t i = 0; i < n; ++i) {
    Signature s;
    const int parts = (i % 4 == 0) ? 1 + static_cast<int>(rng() % 3) : 1;
    for (int p = 0; p < parts; ++p) {
      Bytes b(4 + rng() % 12);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      s.parts.push_back(b);
      if (p) s.gaps.push_back({0, 16 + static_cast<int>(rng() % 200)});
    }
    out.push_back(s);
  }
  return out;
}

std::string hex(const Bytes& b, const char* sep) {
  std::string out;
  char two[4];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02X%s", x, sep);
    out += two;
  }
  return out;
}

// Initialises libyara (each fixture finalises it again) and compiles text; null on an error.
YR_RULES* compileRules(const std::string& text) {
  yr_initialize();
  YR_RULES* rules = nullptr;
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) == ERROR_SUCCESS) {
    if (yr_compiler_add_string(compiler, text.c_str(), nullptr) == 0) yr_compiler_get_rules(compiler, &rules);
    yr_compiler_destroy(compiler);
  }
  return rules;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<BinarySignatureMatcher> matcher;
  YR_RULES* rules = nullptr;
  Bytes small, medium, large, hostile;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("vexo-bsm-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto sigs = makeSignatures(20000);
    matcher = std::make_unique<BinarySignatureMatcher>("Bench");
    matcher->setPath((dir / "m").string());
    matcher->create();
    std::string yaraText;
    for (size_t i = 0; i < sigs.size(); ++i) {
      std::string text = hex(sigs[i].parts[0], "");
      std::string rule = "rule r" + std::to_string(i) + " { strings: $a = { " + hex(sigs[i].parts[0], " ");
      for (size_t p = 1; p < sigs[i].parts.size(); ++p) {
        // Appended piece by piece: GCC 12 mistakes a literal + a temporary string here for an
        // overlapping copy.
        std::string range = std::to_string(sigs[i].gaps[p - 1].first);
        range += '-';
        range += std::to_string(sigs[i].gaps[p - 1].second);
        text += '{';
        text += range;
        text += '}';
        text += hex(sigs[i].parts[p], "");
        rule += '[';
        rule += range;
        rule += "] ";
        rule += hex(sigs[i].parts[p], " ");
      }
      std::string loc = "*";
      matcher->addSignature(static_cast<int32_t>(i + 1), loc, text, true);
      yaraText += rule + "} condition: $a }\n";
    }
    matcher->save();

    std::mt19937 rng(7);
    auto randomBytes = [&](size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng() & 0x3F);  // text-like, dense in short repeats
      for (size_t k = 0; k < 64 && !sigs.empty(); ++k) {
        const auto& s = sigs[rng() % sigs.size()];
        size_t at = rng() % (n - 2048);
        for (size_t p = 0; p < s.parts.size(); ++p) {
          std::copy(s.parts[p].begin(), s.parts[p].end(), b.begin() + at);
          at += s.parts[p].size() + (p + 1 < s.parts.size() ? s.gaps[p].second / 2 : 0);
        }
      }
      return b;
    };
    small = randomBytes(16 << 10);
    medium = randomBytes(768 << 10);
    large = randomBytes(16 << 20);
    hostile.assign(1 << 20, 0);
    const Bytes& first = sigs[0].parts[0];
    for (size_t at = 0; at + first.size() <= hostile.size(); at += first.size())
      std::copy(first.begin(), first.end(), hostile.begin() + at);

    rules = compileRules(yaraText);
  }
  ~Fixture() {
    if (rules) yr_rules_destroy(rules);
    yr_finalize();
    matcher.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const Bytes& bufferOf(int which) {
  Fixture& f = fixture();
  switch (which) {
    case 0:
      return f.small;
    case 1:
      return f.medium;
    case 2:
      return f.large;
    default:
      return f.hostile;
  }
}

void BM_Match(benchmark::State& state) {
  const Bytes& data = bufferOf(static_cast<int>(state.range(0)));
  const int32_t stop = 0;
  size_t found = 0;
  for (auto _ : state) {
    auto ids = fixture().matcher->match(data.data(), data.size(), nullptr, &stop, false);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["ids"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

int countRule(YR_SCAN_CONTEXT*, int message, void*, void* ctx) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<size_t*>(ctx);
  return CALLBACK_CONTINUE;
}

// libyara scans the whole buffer; the matcher scans large buffers by regions only.
void BM_Yara(benchmark::State& state) {
  const Bytes& data = bufferOf(static_cast<int>(state.range(0)));
  YR_RULES* rules = fixture().rules;
  if (!rules) {
    state.SkipWithError("rules did not compile");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    yr_rules_scan_mem(rules, data.data(), data.size(), 0, countRule, &found, 0);
  }
  state.counters["ids"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Our signature text as a libyara hex string: "4142{0-200}43" becomes "41 42 [0-200] 43".
std::string yaraHex(const std::string& text) {
  std::string out;
  for (size_t k = 0; k < text.size();) {
    if (text[k] == '{') {
      const size_t close = text.find('}', k);
      out += '[';
      out.append(text, k + 1, close - k - 1);
      out += "] ";
      k = close + 1;
    } else {
      out += text.substr(k, 2) + " ";
      k += 2;
    }
  }
  return out;
}

// Gapped signatures over data that repeats their parts: every part hits every one or two bytes.
struct ChainFixture {
  std::filesystem::path dir;
  std::unique_ptr<BinarySignatureMatcher> bounded, open;
  YR_RULES* rules = nullptr;
  Bytes data;

  static std::vector<std::string> texts(bool openGaps) {
    std::vector<std::string> out = {"833C24FE{0-40}77FE{0-40}8D6424CC{0-80}83ECDC",
                                    "41424142{0-150}41424142{0-150}4142414241424142FF",
                                    "00000000{0-200}00000000{0-200}00000000FF"};
    // Many match ids alive at once, none of which completes.
    for (int k = 0; k < 60; ++k)
      out.push_back("4142{" + std::to_string(k) + (openGaps ? "}" : "-200}") + "4142{0-200}41424344" +
                    hex(Bytes{static_cast<uint8_t>(k)}, ""));
    return out;
  }

  std::unique_ptr<BinarySignatureMatcher> build(const std::string& name, bool openGaps) {
    auto m = std::make_unique<BinarySignatureMatcher>(name);
    m->setPath((dir / name).string());
    m->create();
    const auto sigs = texts(openGaps);
    for (size_t i = 0; i < sigs.size(); ++i) {
      std::string loc = "*", text = sigs[i];
      m->addSignature(static_cast<int32_t>(i + 1), loc, text, true);
    }
    m->save();
    return m;
  }

  ChainFixture() {
    dir = std::filesystem::temp_directory_path() / ("vexo-bsm-chain-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    bounded = build("bounded", false);
    open = build("open", true);
    // Half period-two text, a quarter zeros, a quarter of the built-in signature's first parts.
    data.assign(1 << 20, 0);
    for (size_t i = 0; i < data.size() / 2; ++i) data[i] = (i & 1) ? 0x42 : 0x41;
    const Bytes repeat = {0x83, 0x3C, 0x24, 0xFE, 0x77, 0xFE};
    for (size_t i = data.size() * 3 / 4; i + repeat.size() <= data.size(); i += repeat.size())
      std::copy(repeat.begin(), repeat.end(), data.begin() + static_cast<std::ptrdiff_t>(i));

    std::string yaraText;
    const auto sigs = texts(false);
    for (size_t i = 0; i < sigs.size(); ++i) {
      yaraText += "rule c" + std::to_string(i + 1) + " { strings: $a = { " + yaraHex(sigs[i]) + " } condition: $a }\n";
    }
    rules = compileRules(yaraText);
  }
  ~ChainFixture() {
    if (rules) yr_rules_destroy(rules);
    yr_finalize();
    bounded.reset();
    open.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

ChainFixture& chainFixture() {
  static ChainFixture f;
  return f;
}

void BM_MatchChains(benchmark::State& state) {
  ChainFixture& f = chainFixture();
  BinarySignatureMatcher& m = state.range(0) ? *f.open : *f.bounded;
  const int32_t stop = 0;
  size_t found = 0;
  for (auto _ : state) {
    auto ids = m.match(f.data.data(), f.data.size(), nullptr, &stop, false);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["ids"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

void BM_YaraChains(benchmark::State& state) {
  ChainFixture& f = chainFixture();
  if (!f.rules) {
    state.SkipWithError("rules did not compile");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    yr_rules_scan_mem(f.rules, f.data.data(), f.data.size(), 0, countRule, &found, 0);
  }
  state.counters["ids"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

// Patterns cut from real files and matched over real files. Kind 0: cut from every other
// program of /usr/bin, matched over the programs themselves. Kind 1: cut from every other text
// file of the documentation and headers, matched over libraries. Kind 2: cut from every other
// file of the libraries, programs, documentation, headers and message catalogues, as the
// whole-tree benchmark cuts them, matched over libraries. Kind 3: the whole-tree benchmark's own
// cut (every other file of those five folders in the tree's name order, up to 64 MiB, as the
// tree binds them) matched over every file of the five folders, the largest libraries included;
// the files are read one at a time as they are matched, outside the measured time.
struct CutFixture {
  static constexpr size_t kFiles = 600;
  std::filesystem::path dir;
  std::unique_ptr<BinarySignatureMatcher> matcher;
  YR_RULES* rules = nullptr;
  std::vector<Bytes> files;
  std::vector<std::string> unread;  // kind 3: matched from the file, not from files
  uint64_t bytes = 0;

  // Kind 3's tree: the folders' regular files under the names the whole-tree benchmark binds
  // them to, in the order it lists them, and the real path of each.
  static std::vector<std::pair<std::string, std::string>> wholeTree() {
    const std::pair<const char*, const char*> binds[] = {{"/usr/lib/x86_64-linux-gnu", "lib"},
                                                         {"/usr/bin", "bin"},
                                                         {"/usr/share/doc", "doc"},
                                                         {"/usr/include", "include"},
                                                         {"/usr/share/locale", "locale"}};
    std::vector<std::pair<std::string, std::string>> tree;
    std::error_code ignored;
    for (const auto& [from, name] : binds) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               from, std::filesystem::directory_options::skip_permission_denied, ignored);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        const std::string real = it->path().string();
        tree.emplace_back(std::string(name) + real.substr(std::string(from).size()), real);
      }
    }
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  // Regular files of 5 bytes to 8 MiB under the folder, in name order.
  static std::vector<std::string> filesUnder(const char* folder, bool recursive) {
    std::vector<std::string> paths;
    std::error_code ignored;
    auto take = [&](const std::filesystem::directory_entry& entry) {
      if (entry.is_symlink(ignored) || !entry.is_regular_file(ignored)) return;
      const uint64_t size = entry.file_size(ignored);
      if (size > 4 && size <= (8u << 20)) paths.push_back(entry.path().string());
    };
    if (recursive)
      for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        take(*it);
    else
      for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) take(entry);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  explicit CutFixture(int kind) {
    dir = std::filesystem::temp_directory_path() /
          ("vexo-bsm-cut-bench-" + std::to_string(getpid()) + "-" + std::to_string(kind));
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    if (kind != 3) paths = filesUnder(kind == 0 ? "/usr/bin" : "/usr/lib/x86_64-linux-gnu", false);
    std::vector<std::string> sources;
    if (paths.size() > kFiles) paths.resize(kFiles);
    for (size_t i = 0; i < paths.size(); ++i) {
      std::ifstream in(paths[i], std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += files.back().size();
      if (kind == 0 && i % 2) sources.push_back(paths[i]);
    }
    if (kind == 1)
      for (const char* folder : {"/usr/share/doc", "/usr/include"}) {
        const std::vector<std::string> text = filesUnder(folder, true);
        for (size_t i = 1; i < text.size(); i += 2) sources.push_back(text[i]);
      }
    if (kind == 2) {
      std::vector<std::string> mixed;
      for (const char* folder :
           {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share/doc", "/usr/include", "/usr/share/locale"}) {
        const std::vector<std::string> found = filesUnder(folder, true);
        mixed.insert(mixed.end(), found.begin(), found.end());
      }
      for (size_t i = 1; i < mixed.size(); i += 2) sources.push_back(mixed[i]);
    }
    if (kind == 3) {
      const auto tree = wholeTree();
      std::error_code ignored;
      for (size_t i = 0; i < tree.size(); ++i) {
        const uint64_t size = std::filesystem::file_size(tree[i].second, ignored);
        unread.push_back(tree[i].second);
        bytes += size;
        if (i % 2 == 1 && size != 0 && size <= (64u << 20)) sources.push_back(tree[i].second);
      }
    }
    const e2e::CutSignatures cut = e2e::cutSignatures("Bench", {}, {}, sources, 10000, 41);
    matcher = std::make_unique<BinarySignatureMatcher>("Cut");
    matcher->setPath((dir / "cut").string());
    matcher->create();
    for (const auto& [name, text] : cut.entries) {
      if (name != "compare.sig") continue;
      std::istringstream lines(text);
      int32_t id = 0;
      for (std::string line; std::getline(lines, line);) {
        std::string loc = "*", pattern = line.substr(line.rfind(',') + 1);
        matcher->addSignature(++id, loc, pattern, true);
      }
    }
    matcher->save();
    rules = compileRules(cut.rules);
  }
  ~CutFixture() {
    if (rules) yr_rules_destroy(rules);
    yr_finalize();
    matcher.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

CutFixture& cutFixture(int kind) {
  static std::unique_ptr<CutFixture> fixtures[4];
  if (!fixtures[kind]) fixtures[kind] = std::make_unique<CutFixture>(kind);
  return *fixtures[kind];
}

// Files with a hit, (file, signature) pairs, files/s and bytes/s of a cut-file run.
void reportCutCounters(benchmark::State& state, const CutFixture& f, size_t found, size_t pairs) {
  state.counters["detected"] = static_cast<double>(found);
  state.counters["pairs"] = static_cast<double>(pairs);
  const size_t files = f.files.size() + f.unread.size();
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

// Calls scan(data, size) for each file of the fixture; a file read from disk is read with the
// clock stopped.
template <typename Scan>
void eachCutFile(benchmark::State& state, const CutFixture& f, Scan&& scan) {
  for (const Bytes& file : f.files) scan(file.data(), file.size());
  Bytes buffer;
  for (const std::string& path : f.unread) {
    state.PauseTiming();
    std::ifstream in(path, std::ios::binary);
    buffer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    state.ResumeTiming();
    if (!buffer.empty()) scan(buffer.data(), buffer.size());
  }
}

void BM_MatchCutFiles(benchmark::State& state) {
  CutFixture& f = cutFixture(static_cast<int>(state.range(0)));
  const int32_t stop = 0;
  size_t found = 0, pairs = 0;
  for (auto _ : state) {
    found = pairs = 0;
    eachCutFile(state, f, [&](const uint8_t* data, size_t size) {
      const size_t ids = f.matcher->match(data, size, nullptr, &stop, false).size();
      found += ids != 0;
      pairs += ids;
    });
  }
  reportCutCounters(state, f, found, pairs);
}

// The whole-mix set on several threads at once, each over its own share of the libraries, as the
// daemon's scan threads match: per-thread throughput against the one-thread row shows what the
// threads cost each other.
void BM_MatchCutFilesThreads(benchmark::State& state) {
  CutFixture& f = cutFixture(2);
  const int32_t stop = 0;
  size_t found = 0, pairs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    found = pairs = bytes = 0;
    for (size_t i = static_cast<size_t>(state.thread_index()); i < f.files.size();
         i += static_cast<size_t>(state.threads())) {
      const Bytes& file = f.files[i];
      const size_t ids = f.matcher->match(file.data(), file.size(), nullptr, &stop, false).size();
      found += ids != 0;
      pairs += ids;
      bytes += file.size();
    }
  }
  state.counters["detected"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kDefaults);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_YaraCutFiles(benchmark::State& state) {
  CutFixture& f = cutFixture(static_cast<int>(state.range(0)));
  if (!f.rules) {
    state.SkipWithError("rules did not compile");
    return;
  }
  size_t found = 0, pairs = 0;
  for (auto _ : state) {
    found = pairs = 0;
    eachCutFile(state, f, [&](const uint8_t* data, size_t size) {
      size_t rulesFound = 0;
      yr_rules_scan_mem(f.rules, data, size, 0, countRule, &rulesFound, 0);
      found += rulesFound != 0;
      pairs += rulesFound;
    });
  }
  reportCutCounters(state, f, found, pairs);
}

}  // namespace

// 0: 16 KiB, 1: 768 KiB, 2: 16 MiB (regions), 3: 1 MiB of one repeated first part.
BENCHMARK(BM_Match)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Match)->DenseRange(0, 1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Yara)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 0: gaps up to 200 bytes, 1: the same with open gaps (no libyara counterpart).
BENCHMARK(BM_MatchChains)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_YaraChains)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
// 0: programs cut and matched; 1: text cut, libraries matched; 2: everything cut, libraries
// matched; 3: the whole tree's cut, the five folders matched (libyara scans the whole of each
// large file, the matcher only its regions).
BENCHMARK(BM_MatchCutFiles)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MatchCutFilesThreads)->ThreadRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YaraCutFiles)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
