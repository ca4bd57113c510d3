#pragma once

// The whole-scan benchmarks' common ground: the real daemon started in a private mount namespace
// of this process (fresh tmpfs over /etc/vexo, /tmp and /opt, so the machine's data directory and
// socket are never touched), scans over a native connection, the protocol's floor and timing.
// Needs VEXO_BINARY_DIR to find the built programs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/E2eSupport.h"
#include "shared/ControlMessage.h"
#include "shared/StreamTailDrop.h"

namespace bench_daemon {

inline const char* const kDaemon = "/opt/bench/VlCcSvcd";
inline const char* const kClient = "/opt/bench/quorvexctl";
inline const char* const kHelper = "/opt/bench/VlCcArcHelper";
inline const char* const kLog = "/opt/bench/daemon.log";
inline const char* const kEmptyFolder = "/tmp/bench-empty";
// Another build's daemon to compare with, and its archive helper if it has one, in a folder of
// their own: a daemon finds its helper beside itself.
inline const char* const kBaseDaemon = "/opt/bench/base/VlCcSvcd";
inline const char* const kBaseHelper = "/opt/bench/base/VlCcArcHelper";

inline std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

inline bool writeWhole(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// With `baseline` (another build directory) its daemon is staged as kBaseDaemon too.
inline std::string enterNamespace(const std::string& baseline = {}) {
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
    if (!writeWhole(kBaseDaemon, baseDaemon, 0755) ||
        (!baseHelper.empty() && !writeWhole(kBaseHelper, baseHelper, 0755)))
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

inline int scanTreeRaw(const char* tree, std::vector<std::pair<std::string, std::string>>* detections = nullptr);

// Runs body as the first process of a pid namespace of its own (the daemon it starts sees this
// benchmark's processes only, not those of whoever else uses the machine) and in a network
// namespace of its own (its loopback only); everything body starts ends with it. Body's result,
// or 1 when the namespaces cannot be made.
inline int inOwnPidAndNetwork(const std::function<int()>& body) {
  if (unshare(CLONE_NEWPID | CLONE_NEWNET) != 0) {
    std::perror("pid and network namespaces");
    return 1;
  }
  std::fflush(stdout);
  const pid_t first = fork();
  if (first == 0) {
    const int result = body();
    std::fflush(stdout);
    _exit(result);
  }
  int status = 0;
  waitpid(first, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Inside inOwnPidAndNetwork: the pid namespace's own /proc, and a fresh ext4 image of `size`
// made at `image` (with `mkfsOptions`) and mounted on `mountPoint` with `mountOptions`; unmounted
// again when the object goes. error() says what failed, empty when all is in place.
class ImageMount {
 public:
  ImageMount(const char* image, const char* mountPoint, const std::string& size, const std::string& mkfsOptions = "",
             const std::string& mountOptions = "loop")
      : mountPoint_(mountPoint) {
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      error_ = "cannot mount /proc";
      return;
    }
    const std::string make = "truncate -s " + size + " " + image + " && mkfs.ext4 -q -F " + mkfsOptions + " " + image +
                             " >/dev/null 2>&1 && mkdir -p " + mountPoint + " && mount -o " + mountOptions + " " +
                             image + " " + mountPoint;
    if (std::system(make.c_str()) != 0) error_ = "cannot loop-mount an ext4 image";
  }
  ~ImageMount() { umount2(mountPoint_.c_str(), MNT_DETACH); }
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string mountPoint_;
  std::string error_;
};

class RunningDaemon {
 public:
  // Returns once the daemon takes requests, which is later than it says it is ready: it says so
  // when its socket listens, and then the inventory monitors make their first passes (the process
  // monitor hashes every running program, an unstripped daemon among them) before the first
  // connection is taken. Timing a scan from the ready line would count that start-up as the scan's.
  // A scan of an empty folder waits for it; startSeconds() is the time from launch to its answer.
  bool start(const char* program = kDaemon) {
    const auto launched = std::chrono::steady_clock::now();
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
      if (readWhole(kLog).find("Daemon ready.") != std::string::npos) {
        mkdir(kEmptyFolder, 0755);
        if (scanTreeRaw(kEmptyFolder) != 0) return false;
        startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  double startSeconds() const { return startSeconds_; }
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
  // The worker's processor time so far (user and system, all its threads) in seconds.
  double workerCpuSeconds() const {
    const std::string stat = readWhole("/proc/" + std::to_string(workerPid()) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15 of the line; the state is field 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // The worker's peak resident memory in MiB.
  double peakMiB() const {
    const std::string status = readWhole("/proc/" + std::to_string(workerPid()) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
  }

 private:
  pid_t pid_ = -1;
  double startSeconds_ = 0;
};

inline bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool receiveAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, MSG_WAITALL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One scan progress record as the client reads it: its progress fields copied, the rest
// dropped unread where the kernel allows it.
inline bool receiveProgressRecord(int fd, ControlMessage& record, StreamTailDrop& tail) {
  constexpr size_t kUsed = VEXO_CONTROL_OFFSET(payload) + sizeof(ScanProgressReply);
  return tail.readRecord(fd, &record, kUsed, sizeof record,
                         [fd](unsigned char* at, size_t count) { return receiveAll(fd, at, count); });
}

// The same scan through a native connection of this process, reading the records as the
// client does but without printing them: the daemon's own cost, apart from the client (an
// i386 program, emulated on machines that don't run i386 code).
// With `detections`, every (path, name) the records report.
inline int scanTreeRaw(const char* tree, std::vector<std::pair<std::string, std::string>>* detections) {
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
  StreamTailDrop tail;
  if (sendAll(fd, record.get(), sizeof *record)) {
    while (receiveProgressRecord(fd, *record, tail)) {
      const ScanProgressReply& progress = record->payload.scanProgress;
      if (progress.state == kScanStateEnd) {
        scanned = progress.totalScanned;
        break;
      }
      if (detections && progress.malwareName[0] != '\0')
        detections->emplace_back(
            std::string(progress.path, strnlen(progress.path, sizeof progress.path)),
            std::string(progress.malwareName, strnlen(progress.malwareName, sizeof progress.malwareName)));
    }
  }
  close(fd);
  return scanned;
}

inline double secondsOf(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// The protocol's floor: `files` empty records through a socket pair, read as the client reads
// them.
inline bool sendEmptyRecords(int files) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  std::thread sender([&] {
    auto record = std::make_unique<ControlMessage>();
    for (int i = 0; i < files; ++i)
      if (!sendAll(pair[0], record.get(), sizeof *record)) break;
    close(pair[0]);
  });
  auto record = std::make_unique<ControlMessage>();
  StreamTailDrop tail;
  int received = 0;
  while (received < files && receiveProgressRecord(pair[1], *record, tail)) ++received;
  sender.join();
  close(pair[1]);
  return received == files;
}

inline int scanThreads() {
  if (const char* forced = std::getenv("VEXO_SCAN_THREADS")) {
    const int value = std::atoi(forced);
    if (value >= 1 && value <= 8) return value;
  }
  return static_cast<int>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 8));
}

// An empty data directory whose settings turn the guard off and leave detections reported and in
// place (no quarantine): what a whole-tree benchmark scans with. An error text, or empty.
inline std::string prepareReportOnlySettings() {
  for (const auto& entry : std::filesystem::directory_iterator("/etc/vexo")) std::filesystem::remove_all(entry.path());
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
  const std::vector<std::int32_t> guard = e2e::settingsInChild({}, {"SG.Active"});
  return guard.size() == 1 && guard[0] == 0 ? std::string() : "cannot turn the guard off";
}

// One round of a side-by-side run: this build's run and, with a baseline, the baseline's, the
// two taking turns going first so that a change in the machine's load falls on both alike. False
// when either failed.
inline bool roundWithBaseline(bool withBaseline, int round, const std::function<bool()>& mine,
                              const std::function<bool()>& base) {
  if (!withBaseline) return mine();
  return round % 2 == 1 ? base() && mine() : mine() && base();
}

}  // namespace bench_daemon
