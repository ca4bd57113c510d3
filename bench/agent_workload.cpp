// What the running daemon costs a busy machine: the same workload with and without the real
// daemon (default settings, a signed bundle with one byte pattern), rounds interleaved in one run.
//   sudo bench_agent_workload [rounds] [--baseline <other build dir>] [--floor] [--perf <perf.data>]
//                             [--only files|temp|processes|network]
// The workload, each phase in a process of its own:
//   files     create 10,000 small files on the guarded image, then delete them;
//   temp      10,000 small files there, each deleted as soon as it is written (temporary files);
//   processes 2,000 short processes, four at a time: every other one /bin/true, the rest copy a
//             file of the guarded image to a new one there;
//   network   1,000 shell processes, four at a time, each fetching a line over a loopback TCP
//             connection into a file of the guarded image, while 2,000 connections of the workload
//             itself open and close beside them.
// Everything runs in namespaces of this benchmark alone: a mount namespace with tmpfs over
// /etc/vexo, /tmp and /opt (the machine's data directory and control socket are never touched),
// a pid namespace (the daemon sees the workload's processes only, not those of whoever else uses
// the machine) and a network namespace with its own loopback. The guard is confined to a loop-
// mounted ext4 image; the workload's files live there.
// Printed: per configuration the wall time of each phase (median over the rounds, [min, max]),
// the ratio to no daemon, the daemon's processor time during the workload and until it is idle
// again, as a share of the workload's own processor time, where the daemon's time goes by thread
// name, and what it stored for the cloud (event rows by type and trigger, file rows): the set of
// events a build stores must be the set the baseline stores. With --baseline the daemon of that
// build directory runs as a third configuration, interleaved with the others. With --perf the
// first round of this build's daemon is recorded (call graphs) into the given file.
// With --floor a bare fanotify answerer runs as one more configuration: it takes every open and
// every close after writing on the image as the guard must (an event with a descriptor, looked at
// and answered), and does nothing else. What it costs no guard of this kind can go below.
// Goals: wall at most 1.10x no daemon, daemon processor time at most 10% of the workload's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "cloud/VLCloud.h"
#include "cloud/VLFileCloud.h"
#include "e2e/support/SignedBundle.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"
#include "support/PrivateDaemon.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_daemon::readWhole;

const char* const kImage = "/opt/guarded.img";
const char* const kGuarded = "/opt/guarded";
constexpr int kFiles = 10000;
constexpr int kProcesses = 2000;
constexpr int kShellClients = 1000;
constexpr int kOwnConnections = 2000;
constexpr int kStreams = 4;

enum Phase { kPhaseFiles, kPhaseTemporary, kPhaseProcesses, kPhaseNetwork, kPhases };
const char* const kPhaseNames[kPhases] = {"files", "temp", "processes", "network"};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double medianOf(std::vector<double> values) { return bench_daemon::median(std::move(values)); }

std::string range(std::vector<double> values, const char* format = "%.2f") {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[128];
  std::string f = std::string(format) + " [" + format + ", " + format + "]";
  std::snprintf(text, sizeof text, f.c_str(), values[values.size() / 2], values.front(), values.back());
  return text;
}

std::string loadAverage() {
  std::string text = readWhole("/proc/loadavg");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// --- the workload ------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Runs `count` commands, `kStreams` at a time; false when one could not be started or failed.
bool runCommands(int count, const std::function<std::vector<std::string>(int)>& command) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> streams;
  for (int s = 0; s < kStreams; ++s)
    streams.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        const pid_t pid = spawn(command(i));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
      }
    });
  for (std::thread& stream : streams) stream.join();
  return ok;
}

bool filesPhase(const std::string& dir, bool deleteAtOnce) {
  char content[100];
  std::memset(content, 'x', sizeof content);
  for (int d = 0; d < 10; ++d) fs::create_directories(dir + "/" + std::to_string(d));
  auto name = [&](int i) { return dir + "/" + std::to_string(i % 10) + "/f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open(name(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content, sizeof content) != static_cast<ssize_t>(sizeof content)) return false;
    close(fd);
    if (deleteAtOnce && unlink(name(i).c_str()) != 0) return false;
  }
  for (int i = 0; i < kFiles && !deleteAtOnce; ++i)
    if (unlink(name(i).c_str()) != 0) return false;
  fs::remove_all(dir);
  return true;
}

bool processesPhase(const std::string& dir) {
  fs::create_directories(dir);
  const std::string source = dir + "/source.txt";
  bench_daemon::writeWhole(source, std::string(512, 's'));
  const bool ok = runCommands(kProcesses, [&](int i) -> std::vector<std::string> {
    if (i % 2 == 0) return {"/bin/true"};
    return {"/bin/cp", source, dir + "/copy" + std::to_string(i)};
  });
  fs::remove_all(dir);
  return ok;
}

// A loopback server that writes one line to every connection and closes it once the peer has.
class LineServer {
 public:
  bool start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 256) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::thread([connection] {
          const char line[] = "a line over loopback\n";
          (void)!write(connection, line, sizeof line - 1);
          char buffer[64];
          while (read(connection, buffer, sizeof buffer) > 0) {
          }
          close(connection);
        }).detach();
      }
    });
    return true;
  }
  void stop() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool networkPhase(const std::string& dir) {
  fs::create_directories(dir);
  LineServer server;
  if (!server.start()) return false;
  const std::string port = std::to_string(server.port());
  std::atomic<bool> ownOk{true};
  std::thread own([&] {
    for (int i = 0; i < kOwnConnections; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(server.port()));
      char buffer[64];
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          read(fd, buffer, sizeof buffer) <= 0)
        ownOk = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (fd >= 0) close(fd);
    }
  });
  const bool ok = runCommands(kShellClients, [&](int i) -> std::vector<std::string> {
    return {"/bin/bash", "-c",
            "exec 3<>/dev/tcp/127.0.0.1/" + port + " && read -r line <&3 && echo \"$line\" >" + dir + "/got" +
                std::to_string(i)};
  });
  own.join();
  server.stop();
  fs::remove_all(dir);
  return ok && ownOk;
}

struct PhaseResult {
  bool ok = false;
  double wall = 0;
  double cpu = 0;  // the phase's processes, all of them
};

double childrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

PhaseResult runPhase(Phase phase) {
  const std::string dir = std::string(kGuarded) + "/" + kPhaseNames[phase];
  PhaseResult result;
  const double cpuBefore = childrenCpu();
  const auto start = Clock::now();
  const pid_t runner = fork();
  if (runner == 0) {
    bool ok = false;
    switch (phase) {
      case kPhaseFiles:
        ok = filesPhase(dir, false);
        break;
      case kPhaseTemporary:
        ok = filesPhase(dir, true);
        break;
      case kPhaseProcesses:
        ok = processesPhase(dir);
        break;
      default:
        ok = networkPhase(dir);
        break;
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  result.ok = runner > 0 && waitpid(runner, &status, 0) == runner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.wall = seconds(start);
  result.cpu = childrenCpu() - cpuBefore;
  return result;
}

// --- the floor: an answerer of the guard's events that does nothing else -----------------------

// Marks the image as the guard confined to it does and allows every event after one fstat of its
// descriptor, on one thread. Writes one byte to `ready` once the mark is placed.
[[noreturn]] void bareAnswerer(int ready) {
  const int group = fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                  O_RDONLY | O_LARGEFILE);
  const bool marked = group >= 0 && fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                                  FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD, kGuarded) == 0;
  const char told = marked ? 1 : 0;
  (void)!write(ready, &told, 1);
  close(ready);
  if (!marked) _exit(1);
  std::vector<char> buffer(98304);
  for (;;) {
    ssize_t remaining = read(group, buffer.data(), buffer.size());
    if (remaining <= 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data()); FAN_EVENT_OK(event, remaining);
         event = FAN_EVENT_NEXT(event, remaining)) {
      if (event->fd < 0) continue;
      struct stat status {};
      (void)fstat(event->fd, &status);
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        const fanotify_response reply{event->fd, FAN_ALLOW};
        (void)!write(group, &reply, sizeof reply);
      }
      close(event->fd);
    }
  }
}

// The answerer's pid once its mark is placed, else -1.
pid_t startBareAnswerer() {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    bareAnswerer(channel[1]);
  }
  close(channel[1]);
  char told = 0;
  const bool ok = child > 0 && read(channel[0], &told, 1) == 1 && told == 1;
  close(channel[0]);
  if (!ok && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// --- the daemon's processor time by thread -----------------------------------------------------

using ThreadTicks = std::map<int, std::pair<std::string, unsigned long long>>;

ThreadTicks threadTicks(int pid) {
  ThreadTicks ticks;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    const std::string stat = readWhole(entry.path().string() + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    ticks[std::atoi(entry.path().filename().c_str())] = {stat.substr(open + 1, close - open - 1), user + system};
  }
  return ticks;
}

double totalSeconds(const ThreadTicks& ticks) {
  unsigned long long sum = 0;
  for (const auto& [tid, entry] : ticks) sum += entry.second;
  return static_cast<double>(sum) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Workers of one kind share a name but for their number ("guard_2", "BSM_5").
std::string kindOf(std::string name) {
  const size_t underscore = name.rfind('_');
  if (underscore != std::string::npos && underscore + 1 < name.size() &&
      name.find_first_not_of("0123456789", underscore + 1) == std::string::npos)
    name = name.substr(0, underscore + 1) + "N";
  return name;
}

// Seconds by thread kind between two looks; threads that ended in between are not counted.
std::map<std::string, double> byKind(const ThreadTicks& before, const ThreadTicks& after) {
  std::map<std::string, double> kinds;
  for (const auto& [tid, entry] : after) {
    const auto earlier = before.find(tid);
    const unsigned long long base = earlier != before.end() ? earlier->second.second : 0;
    kinds[kindOf(entry.first)] += static_cast<double>(entry.second - base) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return kinds;
}

// --- what the daemon stored ---------------------------------------------------------------------

// Rows of the cloud data store by (row type, event type, trigger), and the file store's rows.
std::map<std::string, int> storedRows() {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    (void)!freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(true);
    std::string lines;
    {
      VLCloud store(L"/etc/vexo/" + fromUtf8(VLCloud::kFileName));
      if (const auto statement = store.makeStatement("SELECT `Type`, `CloudData` FROM `CloudData`;")) {
        SqliteEasy::SqliteQuery query = statement->execute();
        while (query.step() == SQLITE_ROW) {
          const nlohmann::json event =
              query.isNull(1) ? nlohmann::json() : nlohmann::json::parse(query.getText(1), nullptr, false);
          std::string key = query.getText(0);
          if (event.is_object())
            key += " " + event.value("Type", std::string("?")) + "/" + event.value("Trigger", std::string("?"));
          lines += key + "\n";
        }
      }
    }
    {
      // Every row waits for the EDR server: nothing is sent in this namespace.
      VLFileCloud files(L"/etc/vexo/" + fromUtf8(VLFileCloud::kFileName));
      std::vector<CloudFileRecord> waiting;
      files.readBatch(1 << 20, waiting, 2, 9);
      lines += "file rows=" + std::to_string(waiting.size()) + "\n";
    }
    (void)!write(channel[1], lines.data(), lines.size());
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(channel[0]);
  waitpid(child, nullptr, 0);
  std::map<std::string, int> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (line.rfind("file rows=", 0) == 0)
      rows["file store rows"] = std::atoi(line.c_str() + equals + 1);
    else
      ++rows[line];
  }
  return rows;
}

// --- the namespace and the data directory ------------------------------------------------------

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return ok;
}

// A fresh data directory: default settings but for the guard's confinement to the image, and the
// signed bundle. Written in a child: the settings object keeps its cache for its process's life.
std::string prepareDataDirectory(const std::string& bundle) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/etc/vexo", ignored)) fs::remove_all(entry.path(), ignored);
  const pid_t child = fork();
  if (child == 0) {
    (void)!freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->setString("private.SG.GuardedMounts", kGuarded, true);
    settings->close();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot write the settings";
  if (!bench_daemon::writeWhole("/etc/vexo/vexo_003.dat", bundle, 0600)) return "cannot write the bundle";
  return {};
}

// Waits until the worker has been idle (under 2% of a processor over half a second, twice running)
// or a minute has passed; the seconds waited.
double waitUntilIdle(int worker) {
  const auto start = Clock::now();
  int quiet = 0;
  double last = totalSeconds(threadTicks(worker));
  while (seconds(start) < 60 && quiet < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = totalSeconds(threadTicks(worker));
    quiet = now - last < 0.01 ? quiet + 1 : 0;
    last = now;
  }
  return seconds(start);
}

struct Configuration {
  std::string name;
  const char* program = nullptr;  // null: no daemon
  bool bare = false;              // the bare answerer instead of a daemon
  std::vector<double> wall[kPhases], cpu[kPhases], daemonCpu[kPhases], totalWall, totalCpu;
  std::vector<double> daemonDuring, daemonAfter, drainSeconds, share, ratio;
  std::map<std::string, double> threads;  // summed over the rounds
  std::vector<std::map<std::string, int>> rows;
  int failures = 0;
};

// The log's ERROR lines (queues full, refusals): a run that dropped work says so.
std::map<std::string, int> errorLines() {
  std::map<std::string, int> lines;
  std::istringstream log(readWhole(bench_daemon::kLog));
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("| ERROR | ");
    if (at != std::string::npos) ++lines[line.substr(at + 10, 60)];
  }
  return lines;
}

int benchmark(int rounds, bool withBaseline, bool withFloor, const std::string& perfOutput, int only) {
  if (!loopbackUp()) {
    std::fprintf(stderr, "cannot bring the namespace's loopback up\n");
    return 1;
  }
  const bench_daemon::ImageMount image(kImage, kGuarded, "1G", "-N 40000");
  if (!image.error().empty()) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    return 1;
  }
  // One byte pattern, as an administrator's first bundle has.
  const std::string pattern = "VEXO-DEMO-DETECT-ME";
  std::string hex;
  for (unsigned char c : pattern) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  if (const std::string failure =
          e2e::writeSignedBundle("/opt/bundle.dat", static_cast<uint32_t>(std::time(nullptr)), 0x00010000, 1,
                                 {{"demo.sig", "Demo.Pattern.1:any,*," + hex + "\n"}});
      !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  const std::string bundle = readWhole("/opt/bundle.dat");

  std::vector<Configuration> configurations(withBaseline ? 3 : 2);
  configurations[0].name = "no daemon";
  configurations[1].name = "daemon";
  configurations[1].program = bench_daemon::kDaemon;
  if (withBaseline) {
    configurations[2].name = "baseline daemon";
    configurations[2].program = bench_daemon::kBaseDaemon;
  }
  if (withFloor) {
    configurations.emplace_back();
    configurations.back().name = "bare answerer";
    configurations.back().bare = true;
  }
  std::printf("load average before: %s (%u processors)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);
  bool perfDone = perfOutput.empty();
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < configurations.size(); ++step) {
      Configuration& c = configurations[(round + step) % configurations.size()];
      std::unique_ptr<bench_daemon::RunningDaemon> daemon;
      int worker = -1;
      if (c.program != nullptr) {
        if (const std::string failure = prepareDataDirectory(bundle); !failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          return 1;
        }
        daemon = std::make_unique<bench_daemon::RunningDaemon>();
        if (!daemon->start(c.program) || (worker = daemon->workerPid()) <= 0 ||
            readWhole(bench_daemon::kLog).find("Marked: " + std::string(kGuarded)) == std::string::npos) {
          std::fprintf(stderr, "%s did not start with the guard on the image:\n%s\n", c.name.c_str(),
                       readWhole(bench_daemon::kLog).c_str());
          return 1;
        }
        // Its start-up work (first passes of the monitors) is not the workload's.
        waitUntilIdle(worker);
      }
      if (c.bare && (worker = startBareAnswerer()) <= 0) {
        std::fprintf(stderr, "cannot start the bare answerer on %s\n", kGuarded);
        return 1;
      }
      pid_t perf = -1;
      if (!perfDone && c.program == bench_daemon::kDaemon) {
        perf = spawn({"/usr/bin/perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-p",
                      std::to_string(worker), "-o", perfOutput});
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      const ThreadTicks before = worker > 0 ? threadTicks(worker) : ThreadTicks();
      double wall = 0, cpu = 0;
      std::printf("round %d, %-16s", round + 1, c.name.c_str());
      for (int p = 0; p < kPhases; ++p) {
        if (only >= 0 && p != only) continue;
        const double daemonBefore = worker > 0 ? totalSeconds(threadTicks(worker)) : 0;
        const PhaseResult result = runPhase(static_cast<Phase>(p));
        // What the daemon still owes the phase when it ends is counted in the next one.
        if (worker > 0) c.daemonCpu[p].push_back(totalSeconds(threadTicks(worker)) - daemonBefore);
        if (!result.ok) ++c.failures;
        c.wall[p].push_back(result.wall);
        c.cpu[p].push_back(result.cpu);
        wall += result.wall;
        cpu += result.cpu;
        std::printf("  %s %.2f s (cpu %.2f)", kPhaseNames[p], result.wall, result.cpu);
      }
      c.totalWall.push_back(wall);
      c.totalCpu.push_back(cpu);
      if (worker > 0) {
        const ThreadTicks during = threadTicks(worker);
        const double drain = waitUntilIdle(worker);
        if (perf > 0) {
          kill(perf, SIGINT);
          waitpid(perf, nullptr, 0);
          perfDone = true;
        }
        const ThreadTicks after = threadTicks(worker);
        const double duringCpu = totalSeconds(during) - totalSeconds(before);
        const double afterCpu = totalSeconds(after) - totalSeconds(during);
        c.daemonDuring.push_back(duringCpu);
        c.daemonAfter.push_back(afterCpu);
        c.drainSeconds.push_back(drain);
        c.share.push_back((duringCpu + afterCpu) / cpu);
        for (const auto& [kind, secs] : byKind(before, after)) c.threads[kind] += secs;
        std::printf("  daemon cpu %.2f + %.2f after (%.1f s to idle)", duringCpu, afterCpu, drain);
        if (c.bare) {
          kill(worker, SIGKILL);
          waitpid(worker, nullptr, 0);
        } else {
          for (const auto& [text, count] : errorLines())
            std::printf("\n    daemon log ERROR x%d: %s", count, text.c_str());
          daemon.reset();
          c.rows.push_back(storedRows());
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    // Pairwise ratios within the round, so a change of the machine's load falls on both.
    for (size_t i = 1; i < configurations.size(); ++i)
      configurations[i].ratio.push_back(configurations[i].totalWall.back() / configurations[0].totalWall.back());
  }

  std::printf("\n%d rounds; median [min, max] over the rounds\n", rounds);
  const Configuration& none = configurations[0];
  for (const Configuration& c : configurations) {
    std::printf("\n%s%s\n", c.name.c_str(), c.failures > 0 ? " (SOME PHASES FAILED)" : "");
    for (int p = 0; p < kPhases; ++p)
      if (!c.wall[p].empty()) {
        std::printf("  %-10s wall %s s  (%.2fx)   workload cpu %s s", kPhaseNames[p], range(c.wall[p]).c_str(),
                    medianOf(c.wall[p]) / medianOf(none.wall[p]), range(c.cpu[p]).c_str());
        if (!c.daemonCpu[p].empty())
          std::printf("   daemon cpu %s s (%.2f of the workload's)", range(c.daemonCpu[p]).c_str(),
                      medianOf(c.daemonCpu[p]) / medianOf(c.cpu[p]));
        std::printf("\n");
      }
    std::printf("  %-10s wall %s s   workload cpu %s s\n", "all", range(c.totalWall).c_str(),
                range(c.totalCpu).c_str());
    if (c.program == nullptr && !c.bare) continue;
    const double ratio = medianOf(c.ratio), share = medianOf(c.share);
    std::printf("  wall ratio to no daemon (pairs within a round): %s   goal at most 1.10: %s\n",
                range(c.ratio, "%.3f").c_str(), ratio <= 1.10 ? "met" : "NOT met");
    std::printf("  daemon cpu during the workload %s s, after it until idle %s s (%s s to idle)\n",
                range(c.daemonDuring).c_str(), range(c.daemonAfter).c_str(), range(c.drainSeconds, "%.1f").c_str());
    std::printf("  daemon cpu as a share of the workload's: %s   goal at most 0.10: %s\n",
                range(c.share, "%.3f").c_str(), share <= 0.10 ? "met" : "NOT met");
    std::vector<std::pair<double, std::string>> kinds;
    double total = 0;
    for (const auto& [kind, secs] : c.threads) {
      kinds.emplace_back(secs / rounds, kind);
      total += secs / rounds;
    }
    std::sort(kinds.rbegin(), kinds.rend());
    std::printf(
        "  daemon cpu by thread, mean per round (threads named after the daemon are the main thread,\n"
        "  the cloud client's and the monitors whose names are too long for the system):\n");
    for (const auto& [secs, kind] : kinds)
      if (secs >= 0.005)
        std::printf("    %-26s %7.3f s  %5.1f%%\n", kind.c_str(), secs, total > 0 ? 100 * secs / total : 0);
    if (c.bare) continue;
    std::printf("  stored for the cloud, per round (row type, event type/trigger: count):\n");
    std::map<std::string, std::vector<double>> counts;
    for (const auto& rows : c.rows)
      for (const auto& [key, count] : rows) counts[key];
    for (const auto& rows : c.rows)
      for (auto& [key, values] : counts) {
        const auto found = rows.find(key);
        values.push_back(found == rows.end() ? 0 : found->second);
      }
    for (const auto& [key, values] : counts) std::printf("    %-40s %s\n", key.c_str(), range(values, "%.0f").c_str());
  }
  std::printf("\nload average after: %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int only = -1;
  bool floor = false;
  std::string baseline, perfOutput;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      only = static_cast<int>(std::find(std::begin(kPhaseNames), std::end(kPhaseNames), std::string(argv[++i])) -
                              std::begin(kPhaseNames));
    else if (arg == "--floor")
      floor = true;
    else if (arg == "--perf" && i + 1 < argc)
      perfOutput = fs::absolute(argv[++i]).string();
    else
      rounds = std::max(1, std::atoi(arg.c_str()));
  }
  if (const std::string failure = bench_daemon::enterNamespace(baseline); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return bench_daemon::inOwnPidAndNetwork(
      [&] { return benchmark(rounds, !baseline.empty(), floor, perfOutput, only); });
}
