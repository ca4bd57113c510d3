// A manual scan end to end: the real daemon and the real client over the control socket, over a
// generated tree of 10,000 files of mixed sizes and kinds, with a signed bundle of 10,000 hash
// and 10,000 byte-pattern signatures.
//   sudo bench_manual_scan
// Runs as root in a private mount namespace of its own (fresh tmpfs over /etc/vexo, /tmp and
// /opt), so the machine's data directory and socket are never touched.
// Cold: a freshly started daemon, whose hash cache starts empty (the start-up reload clears it).
// Warm: the same daemon scanning the tree again, every unchanged file known clean.
// Each runs through quorvexctl (raw:0) and through a native connection of the benchmark
// (raw:1), which leaves out the client's own cost.
// Figures: wall time per scan, files/s, and the worker's peak resident memory. Goal: the warm
// rescan at least ten times faster than the cold scan.
// Archives: a second tree of 1,000 small zips (two text members each), each unpacked by the
// archive helper on every scan. Goal: at least 500 archives/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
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

constexpr int kFiles = 10000;
constexpr int kSignatures = 10000;
const char* const kTree = "/tmp/bench/tree";
const char* const kDaemon = "/opt/bench/VlCcSvcd";
const char* const kClient = "/opt/bench/quorvexctl";
const char* const kHelper = "/opt/bench/VlCcArcHelper";
const char* const kArchiveTree = "/tmp/bench/archives";
constexpr int kArchives = 1000;
const char* const kLog = "/opt/bench/daemon.log";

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

std::string enterNamespace() {
  if (geteuid() != 0) return "needs root";
  const std::string daemon = readWhole(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcSvcd");
  const std::string client = readWhole(std::string(VEXO_BINARY_DIR) + "/ctl/quorvexctl");
  const std::string helper = readWhole(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
  if (daemon.empty() || client.empty() || helper.empty()) return "build VlCcSvcd, VlCcArcHelper and quorvexctl first";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "no private mount namespace";
  if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=755") != 0) return "tmpfs /opt";
  for (const char* dir : {"/opt/upper", "/opt/work", "/opt/bench"}) mkdir(dir, 0755);
  if (!writeWhole(kDaemon, daemon, 0755) || !writeWhole(kClient, client, 0755) || !writeWhole(kHelper, helper, 0755))
    return "cannot stage programs";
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

// Mixed kinds: text, random bytes, PE-like heads, scripts, and a few small zip archives; sizes
// from 256 bytes to 256 KiB, most of them small.
std::string makeTree() {
  std::mt19937_64 random(1);
  auto bytes = [&random](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  auto text = [&random](size_t n) {
    static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "service ", "scan ", "file\n"};
    std::string out;
    while (out.size() < n) out += words[random() % 7];
    out.resize(n);
    return out;
  };
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = std::string(kTree) + "/d" + std::to_string(i / 100);
    fs::create_directories(dir);
    const uint64_t roll = random() % 100;
    const size_t size = roll < 70 ? 256 + random() % 3840 : roll < 95 ? 4096 + random() % 28672 : 32768 + random() % 229376;
    const uint64_t kind = random() % 100;
    std::string name = dir + "/f" + std::to_string(i);
    std::string content;
    if (kind < 40) {
      content = text(size);
      name += ".txt";
    } else if (kind < 70) {
      content = bytes(size);
      name += ".bin";
    } else if (kind < 90) {
      content = "MZ" + bytes(58) + std::string("\x80\0\0\0", 4) + bytes(64) + "PE" + std::string(2, '\0') + bytes(size);
      name += ".exe";
    } else if (kind < 99) {
      content = "<script>var x = '" + text(size) + "';</script>\n";
      name += ".js";
    } else {
      // A zip of two text members, made with the zip command.
      const std::string stage = "/tmp/bench/stage";
      fs::create_directories(stage);
      writeWhole(stage + "/a.txt", text(size / 2));
      writeWhole(stage + "/b.txt", text(size / 2));
      const std::string command = "cd " + stage + " && zip -q " + name + ".zip a.txt b.txt";
      if (std::system(command.c_str()) != 0) return "zip failed";
      continue;
    }
    if (!writeWhole(name, content)) return "cannot write " + name;
  }
  fs::remove_all("/tmp/bench/stage");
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

// Signatures for contents that are not in the tree, so every scan walks the same clean tree.
std::string makeBundle() {
  std::mt19937_64 random(2);
  std::vector<std::pair<std::string, std::string>> hashes;  // (md5, record)
  for (int i = 0; i < kSignatures; ++i) {
    std::string content = "not in the tree " + std::to_string(random());
    std::string record = e2e::hashRecordWithTag("Bench.Hash." + std::to_string(i + 1), "any", content);
    hashes.emplace_back(record.substr(record.size() - 16), record);
  }
  std::sort(hashes.begin(), hashes.end());
  std::string hashEntry;
  for (const auto& [md5, record] : hashes) hashEntry += record;
  std::string patterns;
  for (int i = 0; i < kSignatures; ++i) {
    std::string pattern(12, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    patterns += "Bench.Pattern." + std::to_string(i + 1) + ":any,*," +
                toHexString(pattern.data(), static_cast<int>(pattern.size())) + "\n";
  }
  return e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                {{"bench.sig", patterns}, {"bench.bmd5_v2", hashEntry}});
}

class RunningDaemon {
 public:
  bool start() {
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
      execl(kDaemon, kDaemon, static_cast<char*>(nullptr));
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

bool clientRunsNatively() {
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(kClient, kClient, static_cast<char*>(nullptr));
    _exit(errno == ENOEXEC ? 126 : 127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return !(WIFEXITED(status) && WEXITSTATUS(status) >= 126);
}

// Runs `quorvexctl scan` over the tree; the files the daemon counted, -1 on failure.
int scanTree(const char* tree = kTree) {
  static const bool native = clientRunsNatively();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    if (native)
      execl(kClient, kClient, "scan", tree, static_cast<char*>(nullptr));
    else
      execl("/usr/bin/qemu-i386", "qemu-i386", kClient, "scan", tree, static_cast<char*>(nullptr));
    _exit(122);
  }
  close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  const size_t at = text.find("total scanned files: ");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 21);
}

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

void reportScan(benchmark::State& state, int scanned, double peakMiB) {
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(scanned) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["scanned"] = scanned;
  state.counters["peak_rss_MiB"] = peakMiB;
}

int scanWith(const benchmark::State& state) { return state.range(0) == 0 ? scanTree() : scanTreeRaw(); }

void BM_ManualScanCold(benchmark::State& state) {
  int scanned = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto daemon = std::make_unique<RunningDaemon>();
    if (!daemon->start()) {
      state.SkipWithError("daemon did not start");
      return;
    }
    state.ResumeTiming();
    scanned = scanWith(state);
    state.PauseTiming();
    peak = std::max(peak, daemon->peakMiB());
    daemon.reset();
    state.ResumeTiming();
  }
  if (scanned <= 0) state.SkipWithError("scan failed");
  reportScan(state, scanned, peak);
}

void BM_ManualScanWarm(benchmark::State& state) {
  RunningDaemon daemon;
  if (!daemon.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  // The priming scan marks every file clean; the hash cache trusts a file only a moment after
  // its last change, which the tree has long passed.
  if (scanWith(state) <= 0) {
    state.SkipWithError("scan failed");
    return;
  }
  int scanned = 0;
  for (auto _ : state) scanned = scanWith(state);
  reportScan(state, scanned, daemon.peakMiB());
}

// The archive tree through a native connection: every archive is listed and unpacked by a
// helper, its two members and the archive itself scanned.
void BM_ArchiveTreeScan(benchmark::State& state) {
  RunningDaemon daemon;
  if (!daemon.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  // Each archive counts with its two members.
  const int expected = 3 * kArchives;
  if (scanTreeRaw(kArchiveTree) != expected) {
    state.SkipWithError("scan failed");
    return;
  }
  int scanned = 0;
  for (auto _ : state) scanned = scanTreeRaw(kArchiveTree);
  if (scanned != expected) state.SkipWithError("scan failed");
  state.counters["archives_per_s"] =
      benchmark::Counter(static_cast<double>(kArchives) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = daemon.peakMiB();
}

// Argument 0: through quorvexctl; 1: through a native connection of the benchmark itself.
BENCHMARK(BM_ManualScanCold)->ArgName("raw")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManualScanWarm)->ArgName("raw")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveTreeScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string error = enterNamespace();
  if (!error.empty()) {
    std::fprintf(stderr, "bench_manual_scan: %s\n", error.c_str());
    return 1;
  }
  std::string problem = makeTree();
  if (problem.empty()) problem = makeArchiveTree();
  if (problem.empty()) problem = makeBundle();
  if (!problem.empty()) {
    std::fprintf(stderr, "bench_manual_scan: %s\n", problem.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
