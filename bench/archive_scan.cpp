// Whole-tree manual scans of 2,000 small archives (500 each of zip, tar.gz, 7z and cab, two
// text members each, every tenth with a member the bundle lists by its MD5 digest), end to end
// through the real daemon, side by side in the same run with
//   - the daemon of another build (--baseline <build dir>, the build before the archive engine
//     changed), alternating run by run, and
//   - `clamscan -r` with the same digest as its only signature.
//   sudo bench_archive_scan [rounds] [--baseline <build dir>]
// Also the archive helpers' peak memory: each helper's own peak, plus the largest archive
// program it ran (sampled every millisecond).
// Goals: at most 1.3x the baseline's time, faster than clamscan; helper peak within 1.2x of the
// baseline's.
// Runs as root in a private mount namespace of its own (see support/PrivateDaemon.h).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "support/PrivateDaemon.h"

namespace {

using namespace bench_daemon;
namespace fs = std::filesystem;

const char* const kTree = "/tmp/bench/archives";
const char* const kDigests = "/tmp/bench/archives.hdb";
constexpr int kPerKind = 500;
const std::string kHashed = "bench archive member listed by its digest\n";

std::string makeTree() {
  fs::create_directories(kTree);
  fs::create_directories("/tmp/bench/stage");
  const std::string python =
      "cd /tmp/bench/stage && python3 -c \"import zipfile, tarfile, io, os\n"
      "hashed = open('/tmp/bench/hashed.bin', 'rb').read()\n"
      "def members(i):\n"
      "  m = [('a.txt', (('archive %d first member ' % i) * 40).encode()),\n"
      "       ('b.txt', (('archive %d second member ' % i) * 60).encode())]\n"
      "  if i % 10 == 0: m.append(('hashed.bin', hashed))\n"
      "  return m\n"
      "for i in range(" +
      std::to_string(kPerKind) +
      "):\n"
      "  with zipfile.ZipFile('" +
      kTree +
      "/z%04d.zip' % i, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n, d in members(i): z.writestr(n, d)\n"
      "  with tarfile.open('" +
      kTree +
      "/t%04d.tar.gz' % i, 'w:gz') as t:\n"
      "    for n, d in members(i):\n"
      "      info = tarfile.TarInfo(n); info.size = len(d); t.addfile(info, io.BytesIO(d))\n"
      "  d = 'm%04d' % i; os.mkdir(d)\n"
      "  for n, data in members(i): open(d + '/' + n, 'wb').write(data)\n\"";
  if (!writeWhole("/tmp/bench/hashed.bin", kHashed) || std::system(python.c_str()) != 0) return "cannot make zips";
  const std::string others = "cd /tmp/bench/stage && for d in m*; do i=${d#m}; (cd $d && 7zz a -bso0 -bsp0 " +
                             std::string(kTree) + "/s$i.7z * && gcab -c " + kTree + "/c$i.cab *) || exit 1; done";
  if (std::system(others.c_str()) != 0) return "cannot make 7z and cab archives (7zz, gcab)";
  const std::string digest =
      "echo \"$(md5sum < /tmp/bench/hashed.bin | cut -d' ' -f1):" + std::to_string(kHashed.size()) +
      ":Bench.Hash.1\" > " + kDigests;
  return std::system(digest.c_str()) == 0 ? std::string() : "cannot write the peer's digest";
}

std::string prepareBundle() {
  const std::string error = prepareReportOnlySettings();
  if (!error.empty()) return error;
  return e2e::writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                {{"bench.bmd5_v2", e2e::hashRecordWithTag("Bench.Hash.1", "any", kHashed)}});
}

// A process's status field in KiB; 0 when it has none.
long statusKiB(const std::string& pid, const char* field) {
  const std::string status = readWhole("/proc/" + pid + "/status");
  const size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

// The mount namespace a process lives in; empty when it is gone.
std::string mountNamespace(const std::string& pid) {
  char target[64] = {};
  const ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Samples the archive helpers and the programs they run while a scan goes on. Only this run's
// count: they live in its private mount namespace, while other work on the machine may run
// helpers or archive programs of its own.
class HelperMemory {
 public:
  void start() {
    namespace_ = mountNamespace("self");
    running_ = true;
    sampler_ = std::thread([this] {
      while (running_) {
        sample();
        usleep(1000);
      }
    });
  }
  // The largest helper's own peak plus the largest program peak seen, in MiB.
  double stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    return static_cast<double>(helperPeak_ + childPeak_) / 1024.0;
  }

 private:
  void sample() {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* d = proc ? readdir(proc.get()) : nullptr) {
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      const std::string comm = readWhole(std::string("/proc/") + d->d_name + "/comm");
      if ((comm == "VlCcArcHelper\n" || comm == "7zz\n") && mountNamespace(d->d_name) != namespace_) continue;
      if (comm == "VlCcArcHelper\n") helperPeak_ = std::max(helperPeak_, statusKiB(d->d_name, "VmHWM:"));
      if (comm == "7zz\n") childPeak_ = std::max(childPeak_, statusKiB(d->d_name, "VmHWM:"));
    }
  }
  std::atomic<bool> running_{false};
  std::string namespace_;
  std::thread sampler_;
  long helperPeak_ = 0;
  long childPeak_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  std::string error = enterNamespace(baseline);
  if (error.empty()) error = makeTree();
  if (error.empty()) error = prepareBundle();
  if (!error.empty()) {
    std::fprintf(stderr, "bench_archive_scan: %s\n", error.c_str());
    return 1;
  }
  std::vector<double> times, baseTimes, peer;
  double peak = 0, basePeak = 0;
  const auto scanWith = [&](const char* program, std::vector<double>& into, double& peakMiB) {
    for (const auto& entry : fs::directory_iterator("/etc/vexo"))
      if (entry.path().filename() != "vexo_003.dat" && entry.path().filename() != "vexo_001.dat")
        fs::remove_all(entry.path());
    RunningDaemon daemon;
    if (!daemon.start(program)) return false;
    HelperMemory memory;
    memory.start();
    int scanned = 0;
    into.push_back(secondsOf([&] { return (scanned = scanTreeRaw(kTree)) >= 4 * kPerKind; }));
    peakMiB = std::max(peakMiB, memory.stop());
    return scanned >= 4 * kPerKind;
  };
  for (int r = 0; r < rounds; ++r) {
    if (!roundWithBaseline(
            !baseline.empty(), r, [&] { return scanWith(kDaemon, times, peak); },
            [&] { return scanWith(kBaseDaemon, baseTimes, basePeak); })) {
      std::fprintf(stderr, "bench_archive_scan: a scan failed\n");
      return 1;
    }
    const std::string clamscan =
        std::string("clamscan --quiet --database=") + kDigests + " -r " + kTree + " >/dev/null 2>&1";
    peer.push_back(secondsOf([&] { return std::system(clamscan.c_str()) >= 0; }));
  }
  const double t = median(times), y = median(peer);
  std::printf("archives: %d (zip, tar.gz, 7z, cab); scan %.3f s; clamscan -r %.3f s (%.2fx); helper peak %.1f MiB\n",
              4 * kPerKind, t, y, y / t, peak);
  bool met = t < y;
  if (!baseline.empty()) {
    const double b = median(baseTimes);
    std::printf("baseline: scan %.3f s (this build %.2fx); helper peak %.1f MiB (this build %.2fx)\n", b, t / b,
                basePeak, basePeak > 0 ? peak / basePeak : 0.0);
    met = met && t <= 1.3 * b && peak <= 1.2 * basePeak;
  }
  std::printf("goals (faster than clamscan%s): %s\n",
              baseline.empty() ? "" : "; at most 1.3x the baseline's time, helper peak within 1.2x",
              met ? "met" : "missed");
  return 0;
}
