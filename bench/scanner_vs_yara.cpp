// The whole scanner against YARA on a large read-only tree of this machine's files, with the same
// 10,000 whole-file MD5s and 10,000 byte patterns (8-40 bytes, some with nibble masks and gaps,
// cut from half of the files) in our signed bundle and as YARA rules.
//   sudo bench_scanner_vs_yara [rounds] [small]
// "small" binds only the programs of /usr/bin, the mingw runtime and the fixtures (a few thousand
// files, some minutes), for trying a change before the full run.
// Runs as root in a private mount namespace (see support/PrivateDaemon.h). The tree: the
// machine's programs, libraries, documentation, the mingw runtime DLLs and the packaged
// JavaScript libraries and the Office, RTF, mail, PDF and script fixtures the parser and engine
// tests grew (the fuzz corpora), bound read-only, plus zip and tar archives of some of them.
// Runs: the daemon cold (fresh start) and warm (the same daemon again) over a native connection;
// `yara -r -N -p N`; libyara in this process over the same file list on N threads; N is the
// daemon's scan threads. Printed: wall time, files/s, MB/s, peak RSS, and the detection sets side
// by side, differences sorted into the explained kinds (PE images over 1 MiB, whose regions the
// daemon chooses; content the daemon decodes first: archives, PDFs, Office files, scripts) and
// the rest, which should be none.
// Goals: cold at least 1.5x `yara -r` and 1x libyara in files/s; warm within 1.5x of the floor.
// BENCH_PATTERNS=<n> cuts n patterns in the same way instead of 10,000 (1,000 for the small set).
// With BENCH_KEEP=<directory>, the rules and the tree's file list are also written there; with
// BENCH_PARTS=1, each top folder of the tree is also scanned alone by both, to see where the
// time goes; with BENCH_PARTS=<folder>, only that folder, without the whole-tree runs, `rounds`
// times; with BENCH_BASE=<build directory> as well, that build's daemon scans the folders too,
// in turn with ours, for comparing two builds under the same load.
#include <sys/resource.h>
#include <yara.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "e2e/support/DetectionComparison.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "support/PrivateDaemon.h"

namespace {

using namespace bench_daemon;
namespace fs = std::filesystem;

const char* const kTree = "/tmp/bench/tree";
const char* const kRules = "/tmp/bench/rules.yar";
constexpr int kDigests = 10000;
// BENCH_PATTERNS=1000 cuts that many patterns instead, the same way (the small-set goal).
int patternCount() {
  const char* wanted = std::getenv("BENCH_PATTERNS");
  return wanted ? std::clamp(std::atoi(wanted), 1, 100000) : 10000;
}

// Read-only binds of the machine's folders, and a folder of archives made from some files.
std::string makeTree(bool small) {
  const std::pair<const char*, const char*> binds[] = {{"/usr/lib/x86_64-linux-gnu", "lib"},
                                                       {"/usr/bin", "bin"},
                                                       {"/usr/share/doc", "doc"},
                                                       {"/usr/share/javascript", "javascript"},
                                                       {"/usr/include", "include"},
                                                       {"/usr/share/locale", "locale"},
                                                       {"/usr/lib/gcc/x86_64-w64-mingw32", "mingw64"},
                                                       {"/usr/lib/gcc/i686-w64-mingw32", "mingw32"},
                                                       {"/usr/x86_64-w64-mingw32/lib", "mingw64-lib"},
                                                       {"/usr/i686-w64-mingw32/lib", "mingw32-lib"}};
  for (const auto& [from, name] : binds) {
    if (!fs::is_directory(from)) continue;
    if (small && std::string(name) != "bin" && std::string(name).rfind("mingw", 0) != 0) continue;
    const std::string to = std::string(kTree) + "/" + name;
    fs::create_directories(to);
    if (mount(from, to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::string("cannot bind ") + from;
  }
  // The fuzz corpora of the document parsers: Office files with macros, RTF, mail, PDF, scripts.
  for (const char* corpus : {"ole_document", "vba_features", "rtf_analysis", "mime_message", "pdf_parse",
                             "script_model", "script_heuristics"}) {
    const std::string from = std::string(VEXO_BINARY_DIR) + "/fuzz/corpus/" + corpus;
    const std::string to = std::string(kTree) + "/fixtures/" + corpus;
    if (!fs::is_directory(from)) continue;
    fs::create_directories(to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "cannot bind " + from;
  }
  // 200 zips and 50 tars of documentation and scripts, so the daemon has members to unpack.
  const std::string archives = std::string(kTree) + "/archives";
  fs::create_directories(archives);
  const std::string command =
      "python3 -c \"import os, zipfile, tarfile\n"
      "files = sorted(os.path.join(d, f) for d, _, fs in os.walk('/usr/share/doc') for f in fs\n"
      "               if os.path.isfile(os.path.join(d, f)) and not os.path.islink(os.path.join(d, f)))[:2000]\n"
      "for i in range(200):\n"
      "  with zipfile.ZipFile('" +
      archives +
      "/z%03d.zip' % i, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for k, f in enumerate(files[i * 5:i * 5 + 5]): z.write(f, '%d_%s' % (k, os.path.basename(f)))\n"
      "for i in range(50):\n"
      "  with tarfile.open('" +
      archives +
      "/t%03d.tar' % i, 'w') as t:\n"
      "    for k, f in enumerate(files[1000 + i * 5:1000 + i * 5 + 5]): t.add(f, '%d_%s' % (k, "
      "os.path.basename(f)))\n\"";
  if (std::system(command.c_str()) != 0) return "cannot make the archives";
  if (mount(archives.c_str(), archives.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, archives.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return "cannot make the archives read-only";
  return {};
}

struct TreeFiles {
  std::vector<std::string> paths;  // regular files, no links, in name order
  uint64_t bytes = 0;
};

TreeFiles listTree() {
  TreeFiles tree;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(kTree, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
    tree.paths.push_back(it->path().string());
    tree.bytes += it->file_size(ignored);
  }
  std::sort(tree.paths.begin(), tree.paths.end());
  return tree;
}

// Every other file is a source: the first kDigests of them (of at most 64 MiB) by digest, and
// the patterns cut from all of them in turn.
std::string writeSignatures(const TreeFiles& tree) {
  std::vector<std::string> digestSources, patternSources;
  std::error_code ignored;
  for (size_t i = 1; i < tree.paths.size(); i += 2) {
    const uint64_t size = fs::file_size(tree.paths[i], ignored);
    if (size == 0 || size > (64u << 20)) continue;
    if (digestSources.size() < kDigests) digestSources.push_back(tree.paths[i]);
    patternSources.push_back(tree.paths[i]);
  }
  const e2e::CutSignatures cut = e2e::cutSignatures("Bench", digestSources, {}, patternSources, patternCount(), 41);
  std::printf("signatures: %d MD5s, %d patterns\n", cut.digests, cut.patterns);
  for (const auto& entry : fs::directory_iterator("/etc/vexo")) fs::remove_all(entry.path(), ignored);
  const std::string error =
      e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, cut.entries);
  if (!error.empty()) return error;
  if (!writeWhole(kRules, cut.rules)) return "cannot write the rules";
  // For looking into a run afterwards: the rules and the tree's file list, outside the namespace.
  if (const char* keep = std::getenv("BENCH_KEEP")) {
    std::string list;
    for (const std::string& path : tree.paths) list += path + "\n";
    if (!writeWhole(std::string(keep) + "/rules.yar", cut.rules) || !writeWhole(std::string(keep) + "/files.txt", list))
      return std::string("cannot keep the signatures in ") + keep;
  }
  return {};
}

// The guard off (cut patterns match programs this benchmark runs) and detections left in place.
std::string prepareDaemon() {
  {
    RunningDaemon first;
    if (!first.start()) return "the daemon did not start";
  }
  e2e::settingsInChild({{"SG.Active", 0},
                        {"private.SG_finishTime", 2000000000},
                        {"Scan.DefAct.Sig.1", 2},
                        {"Scan.DefAct.Sig.2", 1},
                        {"Scan.DefAct.Sig.Quarantine", 0}},
                       {});
  return {};
}

struct Run {
  double seconds = -1;
  double peakMiB = 0;
  e2e::Detections found;
};

Run runYaraCommand(int threads, const std::string& target = kTree) {
  Run run;
  const std::string out = "/tmp/bench/yara.out";
  rusage usage{};
  run.seconds = secondsOf([&] {
    const pid_t child = fork();
    if (child == 0) {
      const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(file, 1);
      dup2(null, 2);
      const std::string count = std::to_string(threads);
      execlp("yara", "yara", "-r", "-N", "-w", "-p", count.c_str(), kRules, target.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    return child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.found = e2e::yaraDetections(readWhole(out));
  return run;
}

int onRule(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  static_cast<std::vector<std::string>*>(user)->push_back(static_cast<YR_RULE*>(data)->identifier);
  return CALLBACK_CONTINUE;
}

Run runLibyara(const std::vector<std::string>& paths, int threads) {
  Run run;
  YR_COMPILER* compiler = nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return run;
  const std::string text = readWhole(kRules);
  if (yr_compiler_add_string(compiler, text.c_str(), nullptr) == 0) yr_compiler_get_rules(compiler, &rules);
  yr_compiler_destroy(compiler);
  if (!rules) return run;
  std::mutex lock;
  std::string lines;
  std::atomic<size_t> next{0};
  run.seconds = secondsOf([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        std::string mine;
        for (size_t i; (i = next++) < paths.size();) {
          std::vector<std::string> names;
          yr_rules_scan_file(rules, paths[i].c_str(), SCAN_FLAGS_REPORT_RULES_MATCHING, onRule, &names, 0);
          for (const std::string& name : names) mine += name + " " + paths[i] + "\n";
        }
        std::lock_guard<std::mutex> hold(lock);
        lines += mine;
      });
    for (std::thread& worker : workers) worker.join();
    return true;
  });
  yr_rules_destroy(rules);
  const std::string status = readWhole("/proc/self/status");
  run.peakMiB = std::strtod(status.c_str() + status.find("VmHWM:") + 6, nullptr) / 1024.0;
  run.found = e2e::yaraDetections(lines);
  return run;
}

bool isLargePe(const std::string& path) {
  std::error_code ignored;
  if (fs::file_size(path, ignored) <= (1u << 20)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  return magic[0] == 'M' && magic[1] == 'Z';
}

bool isDecodedContent(const std::string& path) {
  // Members of archives and compressed files are reported as "<container>:/<member>"; the
  // fixtures are documents and scripts under names without a type.
  static const std::regex decoded(R"(:/|/archives/|/fixtures/|\.(zip|tar|gz|xz|bz2|pdf|js|doc|xls|ppt|rtf|eml|html?)$)",
                                  std::regex::icase);
  return std::regex_search(path, decoded);
}

// Why one side reports a file the other does not, where the reason is known.
const char* explainedKind(const std::string& path) {
  // The daemon follows a link to its target, which it names; `yara -N` and the file list do not.
  if (path.rfind(std::string(kTree) + "/", 0) != 0) return "link target outside the tree";
  // The engines leave files of 4 bytes or less unscanned.
  std::error_code ignored;
  if (fs::file_size(path, ignored) <= 4 && !ignored) return "4 bytes or less";
  if (isLargePe(path)) return "PE over 1 MiB";
  if (isDecodedContent(path)) return "decoded content";
  return "unexplained";
}

void printDifferences(const e2e::Detections& ours, const e2e::Detections& peer, const char* peerName) {
  std::map<std::string, std::vector<std::string>> kinds;
  for (const std::string& line : e2e::detectionDifferences(ours, peer)) {
    const size_t colon = line.find(": ");
    const std::string path = line.substr(colon + 2, line.rfind(" (") - colon - 2);
    const char* kind = explainedKind(path);
    kinds[std::string(kind) + ", " + line.substr(0, colon)].push_back(line);
  }
  std::printf("detections: daemon %zu files, %s %zu files\n", ours.size(), peerName, peer.size());
  for (const auto& [kind, lines] : kinds) {
    std::printf("  %s: %zu\n", kind.c_str(), lines.size());
    if (kind.rfind("unexplained", 0) == 0)
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::printf("    %s\n", lines[i].c_str());
  }
}

void printRun(const char* name, const Run& run, const TreeFiles& tree) {
  std::printf("%-16s %9.2f s %10.0f files/s %9.1f MB/s %9.1f MiB peak\n", name, run.seconds,
              tree.paths.size() / run.seconds, tree.bytes / 1e6 / run.seconds, run.peakMiB);
}

}  // namespace

// Where the time goes: each top folder alone (or only the one named), a fresh daemon's cold scan
// beside `yara -r`, the median of `rounds`; with a baseline build staged, its daemon's cold scan
// too, run by run in turn with ours.
static bool scanParts(const TreeFiles& tree, int threads, const std::string& only, int rounds, bool baseline) {
  std::printf("%-14s %7s %10s %10s %9s", "folder", "files", "cold s", "yara -r s", "yara/cold");
  if (baseline) std::printf(" %10s %9s", "base s", "yara/base");
  std::printf("\n");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(kTree, ignored)) {
    if (!only.empty() && entry.path().filename() != only) continue;
    const std::string folder = entry.path().string();
    const size_t files =
        static_cast<size_t>(std::count_if(tree.paths.begin(), tree.paths.end(),
                                          [&](const std::string& path) { return path.rfind(folder + "/", 0) == 0; }));
    // The worker's processor time is printed too: on a busy machine it varies less than the wall time.
    auto coldScan = [&](const char* program, e2e::Detections& found, std::vector<double>& cpu) {
      RunningDaemon daemon;
      if (!daemon.start(program)) return -1.0;
      std::vector<std::pair<std::string, std::string>> lines;
      const double before = daemon.workerCpuSeconds();
      const double seconds = secondsOf([&] { return scanTreeRaw(folder.c_str(), &lines) > 0; });
      cpu.push_back(daemon.workerCpuSeconds() - before);
      for (const auto& [path, name] : lines) found[path].insert(name);
      return seconds;
    };
    std::vector<double> ours, base, peer, oursCpu, baseCpu;
    e2e::Detections oursFound, baseFound;
    for (int r = 0; r < rounds; ++r) {
      // Which build goes first alternates, so neither always follows the other.
      if (baseline && r % 2 == 1) base.push_back(coldScan(kBaseDaemon, baseFound, baseCpu));
      ours.push_back(coldScan(kDaemon, oursFound, oursCpu));
      if (baseline && r % 2 == 0) base.push_back(coldScan(kBaseDaemon, baseFound, baseCpu));
      peer.push_back(runYaraCommand(threads, folder).seconds);
      if (ours.back() < 0 || (baseline && base.back() < 0)) return false;
    }
    std::printf("%-14s %7zu %10.2f %10.2f %9.2f", entry.path().filename().c_str(), files, median(ours), median(peer),
                median(peer) / median(ours));
    if (baseline) std::printf(" %10.2f %9.2f", median(base), median(peer) / median(base));
    std::printf("\n");
    if (baseline) {
      std::printf("  runs (s): ours");
      for (const double seconds : ours) std::printf(" %.2f", seconds);
      std::printf(", baseline");
      for (const double seconds : base) std::printf(" %.2f", seconds);
      std::printf("\n  worker processor time (s, median): ours %.2f, baseline %.2f", median(oursCpu), median(baseCpu));
      std::printf("\n  detections: %zu files, %s the baseline's\n", oursFound.size(),
                  oursFound == baseFound ? "the same as" : "DIFFERENT from");
    }
  }
  return true;
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const bool small = argc > 2 && std::string(argv[2]) == "small";
  // BENCH_BASE=<build directory>: that build's daemon scans each folder too (BENCH_PARTS runs).
  const char* baseBuild = std::getenv("BENCH_BASE");
  std::string error = enterNamespace(baseBuild ? baseBuild : "");
  if (error.empty()) error = makeTree(small);
  const TreeFiles tree = error.empty() ? listTree() : TreeFiles{};
  if (error.empty()) error = writeSignatures(tree);
  if (error.empty()) error = prepareDaemon();
  if (!error.empty()) {
    std::fprintf(stderr, "bench_scanner_vs_yara: %s\n", error.c_str());
    return 1;
  }
  const int threads = scanThreads();
  const char* partsWanted = std::getenv("BENCH_PARTS");
  const bool parts = partsWanted != nullptr;
  // BENCH_PARTS=<folder>: that folder alone, without the whole-tree runs (for profiling it).
  if (parts && std::string(partsWanted) != "1")
    return scanParts(tree, threads, partsWanted, rounds, baseBuild != nullptr) ? 0 : 1;
  std::vector<double> floors;
  for (int r = 0; r < rounds; ++r)
    floors.push_back(secondsOf([&] { return sendEmptyRecords(static_cast<int>(tree.paths.size())); }));
  std::printf("tree: %zu files, %.0f MB; threads: %d; protocol floor %.3f s\n", tree.paths.size(), tree.bytes / 1e6,
              threads, median(floors));

  Run cold, warm;
  std::vector<double> colds, warms;
  // Each round runs the peers right after the daemon, so a change in the machine's load falls on
  // all alike.
  yr_initialize();
  std::vector<Run> commands, libraries;
  for (int r = 0; r < rounds; ++r) {
    RunningDaemon daemon;
    if (!daemon.start()) {
      std::fprintf(stderr, "bench_scanner_vs_yara: the daemon did not start\n");
      return 1;
    }
    std::vector<std::pair<std::string, std::string>> first, second;
    colds.push_back(secondsOf([&] { return scanTreeRaw(kTree, &first) > 0; }));
    warms.push_back(secondsOf([&] { return scanTreeRaw(kTree, &second) > 0; }));
    cold.peakMiB = warm.peakMiB = std::max(cold.peakMiB, daemon.peakMiB());
    for (const auto& [path, name] : first) cold.found[path].insert(name);
    for (const auto& [path, name] : second) warm.found[path].insert(name);
    commands.push_back(runYaraCommand(threads));
    libraries.push_back(runLibyara(tree.paths, threads));
  }
  cold.seconds = median(colds);
  warm.seconds = median(warms);
  yr_finalize();
  // The spread: each round's ratios, lowest and highest.
  std::vector<double> speedups, overFloor;
  for (int r = 0; r < rounds; ++r) {
    speedups.push_back(commands[r].seconds / colds[r]);
    overFloor.push_back(warms[r] / median(floors));
  }
  std::sort(speedups.begin(), speedups.end());
  std::sort(overFloor.begin(), overFloor.end());
  auto medianRun = [](std::vector<Run>& runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  };
  const Run command = medianRun(commands), library = medianRun(libraries);

  printRun("daemon cold", cold, tree);
  printRun("daemon warm", warm, tree);
  printRun("yara -r", command, tree);
  printRun("libyara", library, tree);
  const double floor = median(floors);
  std::printf("cold vs yara -r: %.2fx (goal 1.5x); cold vs libyara: %.2fx (goal 1x); warm / floor: %.2f (goal 1.5)\n",
              command.seconds / cold.seconds, library.seconds / cold.seconds, warm.seconds / floor);
  std::printf("rounds: cold vs yara -r %.2f-%.2fx, warm / floor %.2f-%.2f\n", speedups.front(), speedups.back(),
              overFloor.front(), overFloor.back());
  printDifferences(cold.found, command.found, "yara -r");
  printDifferences(cold.found, library.found, "libyara");
  if (warm.found != cold.found) std::printf("warm detections differ from cold ones\n");
  if (parts) scanParts(tree, threads, "", 1, baseBuild != nullptr);
  return 0;
}
