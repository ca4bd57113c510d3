// Whole-tree manual scans end to end, side by side with a peer on the same files: the real
// daemon over a native connection of the benchmark (the client's own cost left out), against
// `yara -r -p N` with the same signatures, N being the daemon's scan threads.
//   sudo bench_manual_scan [rounds [sets | set name]] [--baseline <build dir>]
// With BENCH_MARKS set, each cold scan's start and end on the monotonic clock go to stderr
// (for `perf record -k CLOCK_MONOTONIC`, then `perf report --time start,end`), with the
// daemon's processor seconds in it (steadier than wall time on a loaded machine).
// Runs as root in a private mount namespace of its own (fresh tmpfs over /etc/vexo, /tmp and
// /opt), so the machine's data directory and socket are never touched.
// The tree: 2,753 files of this machine's documents, programs and libraries, with random and
// zero-filled files (230-256 MiB, by the machine). Signature sets: 1k, 10k and 100k byte
// patterns (hex strings for the peer) and 10k MD5 digests (hash.md5(0, filesize) rules for the
// peer), all for contents the tree does not hold; then 1k and 10k byte patterns cut from every
// other file of the tree as the whole-scanner benchmark cuts them (8-40 bytes, some with masks
// and gaps; one rule each for the peer). Every set runs with the guard off and detections left in
// place.
// Cold: a freshly started daemon (the start-up reload empties the hash cache), timed from the end
// of its start-up (see RunningDaemon::start); "start s" is the start-up itself. Warm: the same
// daemon scanning the tree again. Floor: as many empty records as the tree has files, sent
// over a socket pair and read as the client reads them: what the protocol alone costs.
// Goals: cold at least 1.5x faster than the peer on every set; warm within 1.5x of the floor.
// Archives: a tree of 1,000 small zips (two text members each), unpacked on every scan.
// Figures are medians of `rounds` runs (3 by default).
// --baseline: the daemon of another build (an older commit's build directory) scans the same tree
// with the same signatures, alternating with this build's daemon run by run; the rows then give
// both builds' cold and warm times and this build's over the baseline's.
// Goals against the baseline: cold at most 1.05 of it, warm at most 1.0.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/DetectionComparison.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "foundation/StringHelpers.h"
#include "shared/ControlMessage.h"
#include "support/PrivateDaemon.h"

namespace {

using namespace bench_daemon;
namespace fs = std::filesystem;

const char* const kTree = "/tmp/bench/tree";
const char* const kArchiveTree = "/tmp/bench/archives";
const char* const kRules = "/tmp/bench/rules.yar";
constexpr int kArchives = 1000;
constexpr uint64_t kMachineBytes = 200ull << 20;
constexpr uint64_t kLargestMachineFile = 8ull << 20;
// With the 256 files made, the tree holds 2,753 files: the size of tree the goals were set on.
constexpr int kMachineFiles = 2497;

// 1,000 distinct small zips of two text members, written by one Python process.
std::string makeArchiveTree() {
  fs::create_directories(kArchiveTree);
  const std::string command =
      "cd /tmp/bench && python3 -c \"import zipfile\n"
      "for i in range(" +
      std::to_string(kArchives) +
      "):\n"
      "  with zipfile.ZipFile('" +
      std::string(kArchiveTree) +
      "/a%04d.zip' % i, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('a.txt', ('archive %d first member ' % i) * 40)\n"
      "    z.writestr('b.txt', ('archive %d second member ' % i) * 60)\n\"";
  return std::system(command.c_str()) == 0 ? std::string() : "cannot make the archive tree";
}

// This machine's documents, programs and libraries, one of each in turn, each folder in name
// order, up to kMachineBytes or kMachineFiles; then random and zero-filled files.
// Taking turns keeps the mix of the tree the same on every machine: a budget of bytes per folder
// let a machine with thousands of small documents make a tree of twice the files.
// The number of files and bytes made.
std::pair<int, uint64_t> makeTree() {
  std::error_code ignored;
  std::vector<std::vector<fs::path>> folders;
  for (const char* root : {"/usr/share/doc", "/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    std::vector<fs::path>& found = folders.emplace_back();
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
      const uint64_t size = it->file_size(ignored);
      // Compressed files would make this a benchmark of the archive helper, which has its own.
      const std::string extension = it->path().extension().string();
      if (ignored || size > kLargestMachineFile || extension == ".gz" || extension == ".xz" || extension == ".bz2" ||
          extension == ".zst" || extension == ".zip")
        continue;
      found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
  }
  uint64_t taken = 0;
  int files = 0;
  std::vector<size_t> next(folders.size(), 0);
  // Ends when every folder is used up: a turn of nothing but used-up folders.
  for (size_t turn = 0, usedUp = 0; files < kMachineFiles && usedUp < folders.size(); ++turn) {
    std::vector<fs::path>& found = folders[turn % folders.size()];
    size_t& at = next[turn % folders.size()];
    if (at == found.size()) {
      ++usedUp;
      continue;
    }
    usedUp = 0;
    const fs::path& path = found[at++];
    const uint64_t size = fs::file_size(path, ignored);
    if (ignored) continue;
    if (taken + size > kMachineBytes) break;
    const std::string folder = std::string(kTree) + "/m" + std::to_string(files / 200);
    fs::create_directories(folder);
    if (!fs::copy_file(path, folder + "/" + std::to_string(files) + "_" + path.filename().string(), ignored)) continue;
    taken += size;
    ++files;
  }
  std::mt19937_64 random(1);
  fs::create_directories(std::string(kTree) + "/made");
  for (int i = 0; i < 240; ++i) {
    const size_t size = i < 200 ? 4096 + random() % 61440 : 512 << 10;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeWhole(std::string(kTree) + "/made/random" + std::to_string(i), bytes);
    taken += size;
    ++files;
  }
  for (int i = 0; i < 16; ++i) {
    writeWhole(std::string(kTree) + "/made/zero" + std::to_string(i), std::string(2 << 20, '\0'));
    taken += 2 << 20;
    ++files;
  }
  return {files, taken};
}

struct SignatureSet {
  const char* name;
  int patterns;
  int digests;
  // The patterns are cut from the tree's own files (every other file, at places a seed picks),
  // as the whole-scanner benchmark cuts its sets, instead of random bytes found nowhere.
  bool cut = false;
};

// The tree's files in name order, links left out.
std::vector<std::string> treeFiles() {
  std::vector<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(kTree, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    if (!it->is_symlink(ignored) && it->is_regular_file(ignored)) paths.push_back(it->path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The settings every set runs under, written before its bundle is there: no guard (a cut set's
// patterns match this machine's own programs, and a guard would vet the peer's opens and the
// daemon's own) and detections left where they are, so every run scans the same tree.
// The bundle and the peer's rules for one set.
std::string writeSignatures(const SignatureSet& set) {
  if (set.cut) {
    std::vector<std::string> sources;
    const std::vector<std::string> files = treeFiles();
    for (size_t i = 1; i < files.size(); i += 2) sources.push_back(files[i]);
    const e2e::CutSignatures cut = e2e::cutSignatures("Bench", {}, {}, sources, set.patterns, 41);
    if (cut.patterns != set.patterns) return "cut " + std::to_string(cut.patterns) + " patterns only";
    const std::string error = prepareReportOnlySettings();
    if (!error.empty()) return error;
    const std::string written =
        e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, cut.entries);
    if (!written.empty()) return written;
    return writeWhole(kRules, cut.rules) ? std::string() : "cannot write the rules";
  }
  const std::string prepared = prepareReportOnlySettings();
  if (!prepared.empty()) return prepared;
  std::mt19937_64 random(2);
  std::string patterns, strings;
  for (int i = 0; i < set.patterns; ++i) {
    std::string pattern(12, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    const std::string hex = toHexString(pattern.data(), static_cast<int>(pattern.size()));
    patterns += "Bench.Pattern." + std::to_string(i + 1) + ":any,*," + hex + "\n";
    // The peer takes at most 10,000 strings per rule.
    if (i % 5000 == 0)
      strings += std::string(i ? "  condition:\n    any of them\n}\n" : "") + "rule patterns" +
                 std::to_string(i / 5000) + " {\n  strings:\n";
    strings += "    $p" + std::to_string(i) + " = { " + hex + " }\n";
  }
  std::vector<std::pair<std::string, std::string>> hashes;  // (md5, record)
  std::string condition;
  for (int i = 0; i < set.digests; ++i) {
    const std::string content = "not in the tree " + std::to_string(random());
    std::string record = e2e::hashRecordWithTag("Bench.Hash." + std::to_string(i + 1), "any", content);
    const std::string md5 = toLower(toHexString(record.data() + record.size() - 16, 16));
    hashes.emplace_back(record.substr(record.size() - 16), record);
    if (i % 500 == 0)
      condition += std::string(i ? "\n}\n" : "") + "rule digests" + std::to_string(i / 500) + " {\n  condition:\n    ";
    else
      condition += " or\n    ";
    condition += "hash.md5(0, filesize) == \"" + md5 + "\"";
  }
  std::sort(hashes.begin(), hashes.end());
  std::string hashEntry;
  for (const auto& [md5, record] : hashes) hashEntry += record;
  std::vector<std::pair<std::string, std::string>> entries;
  if (!patterns.empty()) entries.emplace_back("bench.sig", patterns);
  if (!hashEntry.empty()) entries.emplace_back("bench.bmd5_v2", hashEntry);
  const std::string error =
      e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, entries);
  if (!error.empty()) return error;
  std::string rules = set.digests ? "import \"hash\"\n" : "";
  if (set.patterns) rules += strings + "  condition:\n    any of them\n}\n";
  if (set.digests) rules += condition + "\n}\n";
  return writeWhole(kRules, rules) ? std::string() : "cannot write the rules";
}

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

bool runPeer(int threads) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string count = std::to_string(threads);
    execlp("yara", "yara", "-r", "-p", count.c_str(), kRules, kTree, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 0: nothing matched, which is what the tree is made for.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> numbers;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc)
      baseline = argv[++i];
    else
      numbers.emplace_back(argv[i]);
  }
  const int rounds = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 3;
  // The first `sets` signature sets only (all four by default): for profiling one of them.
  // A number: the first that many signature sets only (all by default); a name's beginning: the
  // sets so named ("cut" for the cut sets).
  const std::string setsWanted = numbers.size() > 1 ? numbers[1] : "";
  const bool setsByCount = !setsWanted.empty() && std::isdigit(static_cast<unsigned char>(setsWanted[0]));
  std::string error = enterNamespace(baseline);
  const auto [files, treeBytes] = error.empty() ? makeTree() : std::pair<int, uint64_t>(0, 0);
  if (error.empty()) error = makeArchiveTree();
  if (!error.empty()) {
    std::fprintf(stderr, "bench_manual_scan: %s\n", error.c_str());
    return 1;
  }
  const int threads = scanThreads();
  // For a profiler recording on the monotonic clock: when each cold scan ran, to slice it out.
  const bool marks = std::getenv("BENCH_MARKS") != nullptr;
  std::vector<double> floors;
  for (int r = 0; r < rounds; ++r) floors.push_back(secondsOf([&] { return sendEmptyRecords(files); }));
  const double floor = median(floors);
  std::printf("tree: %d files, %.0f MiB; scan threads and yara -p: %d; protocol floor: %.3f s\n", files,
              static_cast<double>(treeBytes) / (1 << 20), threads, floor);
  std::printf("%-14s %8s %8s %8s %12s %12s %9s %8s", "set", "cold s", "warm s", "yara s", "yara/cold", "warm/floor",
              "peak MiB", "start s");
  if (!baseline.empty()) std::printf(" %11s %11s %10s %10s", "base cold s", "base warm s", "cold/base", "warm/base");
  std::printf("\n");
  bool metAgainstBase = true;
  const SignatureSet sets[] = {{"patterns 1k", 1000, 0}, {"patterns 10k", 10000, 0}, {"patterns 100k", 100000, 0},
                               {"md5 10k", 0, 10000},    {"cut 1k", 1000, 0, true},  {"cut 10k", 10000, 0, true}};
  constexpr int kSets = static_cast<int>(sizeof sets / sizeof sets[0]);
  bool met = true;
  for (int index = 0; index < kSets; ++index) {
    const SignatureSet& set = sets[index];
    if (setsByCount ? index >= std::max(1, std::atoi(setsWanted.c_str()))
                    : std::string(set.name).rfind(setsWanted, 0) != 0)
      continue;
    error = writeSignatures(set);
    if (!error.empty()) {
      std::fprintf(stderr, "bench_manual_scan: %s\n", error.c_str());
      return 1;
    }
    std::vector<double> cold, warm, peer, baseCold, baseWarm, starts;
    double peak = 0;
    int detected = 0;  // files the last cold scan reported
    // One daemon's cold scan then warm scan; the data directory holds only the bundle at its
    // start, whichever build ran before.
    auto coldAndWarm = [&](const char* program, std::vector<double>& coldTimes, std::vector<double>& warmTimes) {
      for (const auto& entry : fs::directory_iterator("/etc/vexo"))
        if (entry.path().filename() != "vexo_003.dat" && entry.path().filename() != "vexo_001.dat")
          fs::remove_all(entry.path());
      RunningDaemon daemon;
      if (!daemon.start(program)) return false;
      if (program == kDaemon) starts.push_back(daemon.startSeconds());
      const double coldStart = monotonicSeconds();
      const double cpuStart = marks ? daemon.workerCpuSeconds() : 0;
      std::vector<std::pair<std::string, std::string>> found;
      coldTimes.push_back(secondsOf([&] { return scanTreeRaw(kTree, &found) == files; }));
      std::sort(found.begin(), found.end());
      detected = static_cast<int>(
          std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) -
          found.begin());
      if (marks)
        std::fprintf(stderr, "mark %s %s cold %.6f,%.6f cpu %.2f\n", set.name, program, coldStart, monotonicSeconds(),
                     daemon.workerCpuSeconds() - cpuStart);
      warmTimes.push_back(secondsOf([&] { return scanTreeRaw(kTree) == files; }));
      if (program == kDaemon) peak = std::max(peak, daemon.peakMiB());
      return true;
    };
    for (int r = 0; r < rounds; ++r) {
      if (!roundWithBaseline(
              !baseline.empty(), r, [&] { return coldAndWarm(kDaemon, cold, warm); },
              [&] { return coldAndWarm(kBaseDaemon, baseCold, baseWarm); })) {
        std::fprintf(stderr, "bench_manual_scan: a daemon did not start\n");
        return 1;
      }
      // The peer in the same round, so a change in the machine's load falls on both alike.
      peer.push_back(secondsOf([&] { return runPeer(threads); }));
    }
    const double c = median(cold), w = median(warm), y = median(peer);
    const bool ok = c > 0 && w > 0 && y > 0 && y / c >= 1.5 && w / floor <= 1.5;
    met = met && ok;
    std::printf("%-14s %8.3f %8.3f %8.3f %12.2f %12.2f %9.1f %8.3f", set.name, c, w, y, y / c, w / floor, peak,
                median(starts));
    if (!baseline.empty()) {
      const double bc = median(baseCold), bw = median(baseWarm);
      const bool asFast = bc > 0 && bw > 0 && c <= 1.05 * bc && w <= bw;
      metAgainstBase = metAgainstBase && asFast;
      std::printf(" %11.3f %11.3f %10.3f %10.3f%s", bc, bw, c / bc, w / bw, asFast ? "" : "  (baseline goal missed)");
    }
    // The spread: yara over cold and warm over the floor, round by round, lowest and highest.
    std::vector<double> speedups, overFloor;
    for (size_t r = 0; r < cold.size() && r < peer.size(); ++r) speedups.push_back(peer[r] / cold[r]);
    for (const double seconds : warm) overFloor.push_back(seconds / floor);
    std::sort(speedups.begin(), speedups.end());
    std::sort(overFloor.begin(), overFloor.end());
    if (!speedups.empty() && !overFloor.empty())
      std::printf("  rounds: yara/cold %.2f-%.2f, warm/floor %.2f-%.2f", speedups.front(), speedups.back(),
                  overFloor.front(), overFloor.back());
    if (detected > 0) std::printf("  (%d files detected)", detected);
    std::printf("%s\n", ok ? "" : "  (goal missed)");
  }
  {
    RunningDaemon daemon;
    if (daemon.start() && scanTreeRaw(kArchiveTree) == 3 * kArchives) {
      std::vector<double> times;
      for (int r = 0; r < rounds; ++r)
        times.push_back(secondsOf([&] { return scanTreeRaw(kArchiveTree) == 3 * kArchives; }));
      std::printf("archives: %d zips in %.3f s, %.0f archives/s\n", kArchives, median(times),
                  kArchives / median(times));
    } else {
      std::printf("archives: scan failed\n");
    }
  }
  std::printf("goals (cold 1.5x under yara, warm within 1.5x of the floor): %s\n", met ? "met" : "missed");
  if (!baseline.empty())
    std::printf("goals against the baseline (cold at most 1.05x, warm at most 1.0x): %s\n",
                metAgainstBase ? "met" : "missed");
  return 0;
}
