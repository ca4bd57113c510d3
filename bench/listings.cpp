// The process and package listings end to end, side by side with the machine's own tools in the
// same run: `quorvexctl list processes` against `ps -e`, `quorvexctl list packages` against
// `dpkg-query -W`, interleaved round by round, medians of the rounds (20 by default).
//   sudo bench_listings [rounds]
// The real daemon runs in a private mount namespace of this process (fresh tmpfs over
// /etc/vexo, /tmp and /opt), so the machine's data directory and socket are never touched. The
// client is the i386 program, through qemu-i386 where this kernel does not run i386 code; the
// "raw" column is the same listing read over a native connection of this process (the daemon's
// own cost, the client's left out). Every entry costs a whole control record on the socket (the
// protocol's one record per row): no goal, the ratios are reported.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ProgramTools.h"
#include "e2e/support/E2eSupport.h"
#include "shared/ControlMessage.h"
#include "support/PrivateDaemon.h"

namespace {

using namespace bench_daemon;

bool clientIsNative() {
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
  return !(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127));
}

// Runs the program with its output thrown away; true when it ends with status 0.
bool runQuiet(const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execArguments(arguments);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One listing over a native connection: the number of rows, -1 on failure.
long rawListing(std::uint8_t type) {
  const int fd = e2e::connectRaw();
  if (fd < 0) return -1;
  auto record = std::make_unique<ControlMessage>();
  std::memset(record.get(), 0, sizeof *record);
  record->type = type;
  long rows = -1;
  if (sendAll(fd, record.get(), sizeof *record)) {
    rows = 0;
    while (receiveAll(fd, record.get(), sizeof *record)) {
      const std::int32_t state =
          type == kListProcessesRequest ? record->payload.process.state : record->payload.package.state;
      if (state == 2) break;
      if (state != 1) {
        rows = -1;
        break;
      }
      ++rows;
    }
  }
  close(fd);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (const std::string error = enterNamespace(); !error.empty()) {
    std::fprintf(stderr, "bench_listings: %s\n", error.c_str());
    return 1;
  }
  RunningDaemon daemon;
  if (!daemon.start()) {
    std::fprintf(stderr, "bench_listings: the daemon did not start\n%s", readWhole(kLog).c_str());
    return 1;
  }
  const bool native = clientIsNative();
  auto client = [native](const char* what) {
    std::vector<std::string> arguments;
    if (!native) arguments.push_back("/usr/bin/qemu-i386");
    arguments.insert(arguments.end(), {kClient, "list", what});
    return arguments;
  };
  const std::vector<std::string> listProcesses = client("processes");
  const std::vector<std::string> listPackages = client("packages");
  const std::vector<std::string> ps = {"/usr/bin/ps", "-e"};
  const std::vector<std::string> dpkgQuery = {"/usr/bin/dpkg-query", "-W"};

  // The first listing of each creates its monitor's list; the rounds time the ones after.
  const long processRows = rawListing(kListProcessesRequest);
  const long packageRows = rawListing(kListPackagesRequest);
  if (processRows < 0 || packageRows < 0 || !runQuiet(listProcesses) || !runQuiet(listPackages)) {
    std::fprintf(stderr, "bench_listings: a listing failed\n");
    return 1;
  }

  std::vector<double> clientProcesses, psTimes, rawProcesses, clientPackages, dpkgTimes, rawPackages;
  bool failed = false;
  auto timed = [&failed](std::vector<double>& into, const std::function<bool()>& work) {
    const double seconds = secondsOf(work);
    failed = failed || seconds < 0;
    into.push_back(seconds * 1e3);
  };
  for (int round = 0; round < rounds; ++round) {
    timed(clientProcesses, [&] { return runQuiet(listProcesses); });
    timed(psTimes, [&] { return runQuiet(ps); });
    timed(rawProcesses, [] { return rawListing(kListProcessesRequest) >= 0; });
    timed(clientPackages, [&] { return runQuiet(listPackages); });
    timed(dpkgTimes, [&] { return runQuiet(dpkgQuery); });
    timed(rawPackages, [] { return rawListing(kListPackagesRequest) >= 0; });
  }
  if (failed) {
    std::fprintf(stderr, "bench_listings: a run failed\n");
    return 1;
  }
  const double mClientProcesses = median(clientProcesses), mPs = median(psTimes), mRawProcesses = median(rawProcesses),
               mClientPackages = median(clientPackages), mDpkg = median(dpkgTimes), mRawPackages = median(rawPackages);
  std::printf("client: %s; medians of %d interleaved rounds\n", native ? "native i386" : "through qemu-i386", rounds);
  std::printf("%-26s %8s %10s %10s %10s %8s\n", "listing", "rows", "client ms", "raw ms", "peer ms", "ratio");
  std::printf("%-26s %8ld %10.1f %10.1f %10.1f %8.2f   (peer: ps -e)\n", "list processes", processRows,
              mClientProcesses, mRawProcesses, mPs, mClientProcesses / mPs);
  std::printf("%-26s %8ld %10.1f %10.1f %10.1f %8.2f   (peer: dpkg-query -W)\n", "list packages", packageRows,
              mClientPackages, mRawPackages, mDpkg, mClientPackages / mDpkg);
  std::printf("ratio = client / peer (no goal)\n");
  return 0;
}
