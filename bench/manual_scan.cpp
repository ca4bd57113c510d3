// Whole-tree manual scans end to end, side by side with a peer on the same files: the real
// daemon over a native connection of the benchmark (the client's own cost left out), against
// `yara -r -p N` with the same signatures, N being the daemon's scan threads.
//   sudo bench_manual_scan [rounds [sets]] [--baseline <build dir>]
// Runs as root in a private mount namespace of its own (fresh tmpfs over /etc/vexo, /tmp and
// /opt), so the machine's data directory and socket are never touched.
// The tree: about 256 MiB of this machine's programs, libraries and documents, with random and
// zero-filled files. Signature sets: 1k, 10k and 100k byte patterns (hex strings for the peer)
// and 10k MD5 digests (hash.md5(0, filesize) rules for the peer), all for contents the tree
// does not hold.
// Cold: a freshly started daemon (the start-up reload empties the hash cache). Warm: the same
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "e2e/support/SignedBundle.h"
#include "foundation/StringHelpers.h"
#include "shared/ControlMessage.h"

namespace {

namespace fs = std::filesystem;

const char* const kTree = "/tmp/bench/tree";
const char* const kDaemon = "/opt/bench/VlCcSvcd";
const char* const kClient = "/opt/bench/quorvexctl";
const char* const kHelper = "/opt/bench/VlCcArcHelper";
// The baseline's daemon, and its archive helper if it has one, in a folder of their own: a
// daemon finds its helper beside itself.
const char* const kBaseDaemon = "/opt/bench/base/VlCcSvcd";
const char* const kBaseHelper = "/opt/bench/base/VlCcArcHelper";
const char* const kArchiveTree = "/tmp/bench/archives";
const char* const kRules = "/tmp/bench/rules.yar";
constexpr int kArchives = 1000;
const char* const kLog = "/opt/bench/daemon.log";
constexpr uint64_t kMachineBytes = 200ull << 20;
constexpr uint64_t kLargestMachineFile = 8ull << 20;

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool writeWhole(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::string enterNamespace(const std::string& baseline) {
  if (geteuid() != 0) return "needs root";
  const std::string daemon = readWhole(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcSvcd");
  const std::string client = readWhole(std::string(VEXO_BINARY_DIR) + "/ctl/quorvexctl");
  const std::string helper = readWhole(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
  if (daemon.empty() || client.empty() || helper.empty()) return "build VlCcSvcd, VlCcArcHelper and quorvexctl first";
  const std::string baseDaemon = baseline.empty() ? std::string() : readWhole(baseline + "/daemon/app/VlCcSvcd");
  const std::string baseHelper = baseline.empty() ? std::string() : readWhole(baseline + "/daemon/app/VlCcArcHelper");
  if (!baseline.empty() && baseDaemon.empty()) return "no daemon in " + baseline + "/daemon/app";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "no private mount namespace";
  if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=755") != 0) return "tmpfs /opt";
  for (const char* dir : {"/opt/upper", "/opt/work", "/opt/bench"}) mkdir(dir, 0755);
  if (!writeWhole(kDaemon, daemon, 0755) || !writeWhole(kClient, client, 0755) || !writeWhole(kHelper, helper, 0755))
    return "cannot stage programs";
  if (!baseDaemon.empty()) {
    mkdir("/opt/bench/base", 0755);
    if (!writeWhole(kBaseDaemon, baseDaemon, 0755) || (!baseHelper.empty() && !writeWhole(kBaseHelper, baseHelper, 0755)))
      return "cannot stage the baseline";
  }
  if (mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/opt/upper,workdir=/opt/work") != 0)
    return "overlay /etc";
  mkdir("/etc/vexo", 0755);
  if (mount("tmpfs", "/etc/vexo", "tmpfs", 0, "mode=755") != 0) return "tmpfs /etc/vexo";
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "tmpfs /tmp";
  struct stat st;
  for (const char* program : {"/usr/bin/udevadm", "/sbin/udevadm"})
    if (stat(program, &st) == 0) mount("/bin/true", program, nullptr, MS_BIND, nullptr);
  return {};
}

// 1,000 distinct small zips of two text members, written by one Python process.
std::string makeArchiveTree() {
  fs::create_directories(kArchiveTree);
  const std::string command =
      "cd /tmp/bench && python3 -c \"import zipfile\n"
      "for i in range(" + std::to_string(kArchives) + "):\n"
      "  with zipfile.ZipFile('" + std::string(kArchiveTree) + "/a%04d.zip' % i, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('a.txt', ('archive %d first member ' % i) * 40)\n"
      "    z.writestr('b.txt', ('archive %d second member ' % i) * 60)\n\"";
  return std::system(command.c_str()) == 0 ? std::string() : "cannot make the archive tree";
}

class RunningDaemon {
 public:
  bool start(const char* program = kDaemon) {
    unlink(kLog);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      const int log = ::open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      dup2(log, 2);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close_range(3, ~0U, 0);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(122);
    }
    setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readWhole(kLog).find("Daemon ready.") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the supervisor and its worker: the whole process group this object started.
  ~RunningDaemon() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int workerPid() const {
    std::smatch match;
    const std::string log = readWhole(kLog);
    static const std::regex line("Client as PID (\\d+)");
    return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
  }
  // The worker's peak resident memory in MiB.
  double peakMiB() const {
    const std::string status = readWhole("/proc/" + std::to_string(workerPid()) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
  }

 private:
  pid_t pid_ = -1;
};

bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The same scan through a native connection of this process, reading the records as the
// client does but without printing them: the daemon's own cost, apart from the client (an
// i386 program, emulated on machines that don't run i386 code).
int scanTreeRaw(const char* tree = kTree) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/tmp/VLCcSvcSocket");
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  auto record = std::make_unique<ControlMessage>();
  std::memset(record.get(), 0, sizeof *record);
  record->type = kManualScanRequest;
  std::strcpy(record->payload.manualScan.path, tree);
  std::strcpy(record->payload.manualScan.userName, "root");
  record->payload.manualScan.pid = getpid();
  int scanned = -1;
  if (sendAll(fd, record.get(), sizeof *record)) {
    while (receiveAll(fd, record.get(), sizeof *record)) {
      if (record->payload.scanProgress.state == kScanStateEnd) {
        scanned = record->payload.scanProgress.totalScanned;
        break;
      }
    }
  }
  close(fd);
  return scanned;
}

// This machine's documents, programs and libraries, in name order, up to kMachineBytes; then
// random and zero-filled files.
// The number of files made.
int makeTree() {
  std::error_code ignored;
  uint64_t taken = 0;
  int files = 0;
  const std::pair<const char*, uint64_t> roots[] = {
      {"/usr/share/doc", kMachineBytes / 5}, {"/usr/bin", kMachineBytes / 5 * 3}, {"/usr/lib/x86_64-linux-gnu", kMachineBytes}};
  for (const auto& [root, budget] : roots) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& path : found) {
      const uint64_t size = fs::file_size(path, ignored);
      // Compressed files would make this a benchmark of the archive helper, which has its own.
      const std::string extension = path.extension().string();
      if (ignored || size > kLargestMachineFile || taken + size > budget || extension == ".gz" ||
          extension == ".xz" || extension == ".bz2" || extension == ".zst" || extension == ".zip")
        continue;
      const std::string folder = std::string(kTree) + "/m" + std::to_string(files / 200);
      fs::create_directories(folder);
      if (!fs::copy_file(path, folder + "/" + std::to_string(files) + "_" + path.filename().string(), ignored)) continue;
      taken += size;
      ++files;
    }
  }
  std::mt19937_64 random(1);
  fs::create_directories(std::string(kTree) + "/made");
  for (int i = 0; i < 240; ++i) {
    const size_t size = i < 200 ? 4096 + random() % 61440 : 512 << 10;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeWhole(std::string(kTree) + "/made/random" + std::to_string(i), bytes);
    ++files;
  }
  for (int i = 0; i < 16; ++i) {
    writeWhole(std::string(kTree) + "/made/zero" + std::to_string(i), std::string(2 << 20, '\0'));
    ++files;
  }
  return files;
}

struct SignatureSet {
  const char* name;
  int patterns;
  int digests;
};

// The bundle and the peer's rules for one set.
std::string writeSignatures(const SignatureSet& set) {
  std::mt19937_64 random(2);
  std::string patterns, strings;
  for (int i = 0; i < set.patterns; ++i) {
    std::string pattern(12, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    const std::string hex = toHexString(pattern.data(), static_cast<int>(pattern.size()));
    patterns += "Bench.Pattern." + std::to_string(i + 1) + ":any,*," + hex + "\n";
    // The peer takes at most 10,000 strings per rule.
    if (i % 5000 == 0) strings += std::string(i ? "  condition:\n    any of them\n}\n" : "") + "rule patterns" +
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
    if (i % 500 == 0) condition += std::string(i ? "\n}\n" : "") + "rule digests" + std::to_string(i / 500) +
                                 " {\n  condition:\n    ";
    else condition += " or\n    ";
    condition += "hash.md5(0, filesize) == \"" + md5 + "\"";
  }
  std::sort(hashes.begin(), hashes.end());
  std::string hashEntry;
  for (const auto& [md5, record] : hashes) hashEntry += record;
  std::vector<std::pair<std::string, std::string>> entries;
  if (!patterns.empty()) entries.emplace_back("bench.sig", patterns);
  if (!hashEntry.empty()) entries.emplace_back("bench.bmd5_v2", hashEntry);
  for (const auto& entry : fs::directory_iterator("/etc/vexo")) fs::remove_all(entry.path());
  const std::string error =
      e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, entries);
  if (!error.empty()) return error;
  std::string rules = set.digests ? "import \"hash\"\n" : "";
  if (set.patterns) rules += strings + "  condition:\n    any of them\n}\n";
  if (set.digests) rules += condition + "\n}\n";
  return writeWhole(kRules, rules) ? std::string() : "cannot write the rules";
}

double secondsOf(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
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

// The protocol's floor: `files` empty records through a socket pair, read whole.
bool sendEmptyRecords(int files) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  std::thread sender([&] {
    auto record = std::make_unique<ControlMessage>();
    for (int i = 0; i < files; ++i)
      if (!sendAll(pair[0], record.get(), sizeof *record)) break;
    close(pair[0]);
  });
  auto record = std::make_unique<ControlMessage>();
  int received = 0;
  while (received < files && receiveAll(pair[1], record.get(), sizeof *record)) ++received;
  sender.join();
  close(pair[1]);
  return received == files;
}

int scanThreads() {
  if (const char* forced = std::getenv("VEXO_SCAN_THREADS")) {
    const int value = std::atoi(forced);
    if (value >= 1 && value <= 8) return value;
  }
  return static_cast<int>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 8));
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
  const int setsWanted = numbers.size() > 1 ? std::clamp(std::atoi(numbers[1].c_str()), 1, 4) : 4;
  std::string error = enterNamespace(baseline);
  const int files = error.empty() ? makeTree() : 0;
  if (error.empty()) error = makeArchiveTree();
  if (!error.empty()) {
    std::fprintf(stderr, "bench_manual_scan: %s\n", error.c_str());
    return 1;
  }
  const int threads = scanThreads();
  std::vector<double> floors;
  for (int r = 0; r < rounds; ++r) floors.push_back(secondsOf([&] { return sendEmptyRecords(files); }));
  const double floor = median(floors);
  std::printf("tree: %d files; scan threads and yara -p: %d; protocol floor: %.3f s\n", files, threads, floor);
  std::printf("%-14s %8s %8s %8s %12s %12s %9s", "set", "cold s", "warm s", "yara s", "yara/cold", "warm/floor",
              "peak MiB");
  if (!baseline.empty())
    std::printf(" %11s %11s %10s %10s", "base cold s", "base warm s", "cold/base", "warm/base");
  std::printf("\n");
  bool metAgainstBase = true;
  const SignatureSet sets[] = {{"patterns 1k", 1000, 0}, {"patterns 10k", 10000, 0}, {"patterns 100k", 100000, 0},
                               {"md5 10k", 0, 10000}};
  bool met = true;
  for (int index = 0; index < setsWanted; ++index) {
    const SignatureSet& set = sets[index];
    error = writeSignatures(set);
    if (!error.empty()) {
      std::fprintf(stderr, "bench_manual_scan: %s\n", error.c_str());
      return 1;
    }
    std::vector<double> cold, warm, peer, baseCold, baseWarm;
    double peak = 0;
    // One daemon's cold scan then warm scan; the data directory holds only the bundle at its
    // start, whichever build ran before.
    auto coldAndWarm = [&](const char* program, std::vector<double>& coldTimes, std::vector<double>& warmTimes) {
      for (const auto& entry : fs::directory_iterator("/etc/vexo"))
        if (entry.path().filename() != "vexo_003.dat") fs::remove_all(entry.path());
      RunningDaemon daemon;
      if (!daemon.start(program)) return false;
      coldTimes.push_back(secondsOf([&] { return scanTreeRaw() == files; }));
      warmTimes.push_back(secondsOf([&] { return scanTreeRaw() == files; }));
      if (program == kDaemon) peak = std::max(peak, daemon.peakMiB());
      return true;
    };
    for (int r = 0; r < rounds; ++r) {
      // With a baseline the two builds take turns going first.
      const bool baseFirst = !baseline.empty() && r % 2 == 1;
      if ((baseFirst && !coldAndWarm(kBaseDaemon, baseCold, baseWarm)) || !coldAndWarm(kDaemon, cold, warm) ||
          (!baseline.empty() && !baseFirst && !coldAndWarm(kBaseDaemon, baseCold, baseWarm))) {
        std::fprintf(stderr, "bench_manual_scan: a daemon did not start\n");
        return 1;
      }
    }
    for (int r = 0; r < rounds; ++r) peer.push_back(secondsOf([&] { return runPeer(threads); }));
    const double c = median(cold), w = median(warm), y = median(peer);
    const bool ok = c > 0 && w > 0 && y > 0 && y / c >= 1.5 && w / floor <= 1.5;
    met = met && ok;
    std::printf("%-14s %8.3f %8.3f %8.3f %12.2f %12.2f %9.1f", set.name, c, w, y, y / c, w / floor, peak);
    if (!baseline.empty()) {
      const double bc = median(baseCold), bw = median(baseWarm);
      const bool asFast = bc > 0 && bw > 0 && c <= 1.05 * bc && w <= bw;
      metAgainstBase = metAgainstBase && asFast;
      std::printf(" %11.3f %11.3f %10.3f %10.3f%s", bc, bw, c / bc, w / bw, asFast ? "" : "  (baseline goal missed)");
    }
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
