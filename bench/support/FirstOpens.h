#pragma once

// What the guard benchmarks share for first opens: fresh files of random bytes (with their
// SHA-256 for the peer's trust file), an opener program that times each open, and fapolicyd run
// in the benchmark's own mount namespace as the peer.
//
// The opener is this very program started again with "--opener" as its first argument; a
// benchmark's main hands such a call to openerMain before anything else.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/sha.h>

extern char** environ;

namespace first_opens {

using Clock = std::chrono::steady_clock;

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string loadAverage() {
  std::string text = readText("/proc/loadavg");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A file of `bytes` random bytes, none alike (its own seed), written through and closed; its
// SHA-256 in hex, for the peer's trust file.
inline std::string writeFresh(const std::string& path, std::size_t bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> words((bytes + 7) / 8);
  for (uint64_t& word : words) word = random();
  const char* data = reinterpret_cast<const char*>(words.data());
  std::ofstream(path, std::ios::binary).write(data, static_cast<std::streamsize>(bytes));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data), bytes, digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// One timed open: when it began (steady clock, nanoseconds, the same clock in every process of
// the machine) and how long it waited, in milliseconds (-1: it failed).
struct TimedOpen {
  int64_t beganNs = 0;
  double ms = -1;
};

// The opens of the files named, each timed, in a grandchild of this process (a guard run inside
// the benchmark lets its own process and its children through); each open is begun no sooner
// than `paceMs` after the one before. Writes one TimedOpen per file to `out`. Run as
// `<program> --opener <fd> <paceMs> <file>...` by timedFirstOpens.
inline int openerMain(int out, double paceMs, const std::vector<std::string>& files) {
  const pid_t grandchild = fork();
  if (grandchild == 0) {
    const auto pace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(paceMs));
    Clock::time_point next = Clock::now();
    for (const std::string& file : files) {
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      next = start + pace;
      const int fd = ::open(file.c_str(), O_RDONLY);
      TimedOpen timed{std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
                      std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
      if (fd >= 0)
        close(fd);
      else
        timed.ms = -1;
      if (write(out, &timed, sizeof timed) != sizeof timed) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  return grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0
             ? 0
             : 1;
}

// Hands a "--opener" call of the program to openerMain; -1 when this is no such call.
inline int openerCall(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--opener") return -1;
  return openerMain(std::atoi(argv[2]), std::atof(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
}

// Each file's first open, timed (the opener waits for the verdict there), in file order; a
// failed open counts in `failed` and is left out. The opener is a fresh program started without
// a copy of this process: a forked copy would share this process's pages copy-on-write, and a
// guard's workers would then pay a page copy and a flush of every processor's address cache on
// each page they write, which the daemon, whose openers are other programs, never does.
inline std::vector<TimedOpen> timedFirstOpens(const std::vector<std::string>& files, int& failed, double paceMs = 0) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string out = std::to_string(fds[1]);
  char pace[32];
  std::snprintf(pace, sizeof pace, "%g", paceMs);
  std::vector<std::string> arguments = {"/proc/self/exe", "--opener", out, pace};
  arguments.insert(arguments.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end stays open across the exec: a duplicate of it lacks the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::vector<TimedOpen> opens;
  for (TimedOpen timed; spawned == 0 && read(fds[0], &timed, sizeof timed) == sizeof timed;) {
    if (timed.ms < 0)
      ++failed;
    else
      opens.push_back(timed);
  }
  close(fds[0]);
  if (spawned == 0) waitpid(child, nullptr, 0);
  if (opens.size() < files.size()) failed += static_cast<int>(files.size() - opens.size());
  return opens;
}

// The milliseconds of each file's first open, back to back.
inline std::vector<double> firstOpenMs(const std::vector<std::string>& files, int& failed) {
  std::vector<double> times;
  for (const TimedOpen& open : timedFirstOpens(files, failed)) times.push_back(open.ms);
  return times;
}

inline const char kFapolicyd[] = "/usr/sbin/fapolicyd";

inline bool fapolicydInstalled() { return access(kFapolicyd, X_OK) == 0; }

// fapolicyd launched in this namespace with the rules given (allow-all by default); its
// configuration, state and logs go to tmpfs mounts that only this namespace sees. The trust file
// lists "path size sha256" lines; `integrity` says how fapolicyd checks a trusted file at its
// open. The pid, at once (it may not listen yet), else -1 (and why).
inline pid_t launchFapolicyd(const std::string& logPath, std::string& why,
                             const std::string& rules = "allow perm=any all : all\n", const std::string& trust = "",
                             const char* integrity = "none") {
  static bool laid = false;
  for (const char* dir : {"/etc/fapolicyd", "/run/fapolicyd", "/var/lib/fapolicyd", "/var/log"})
    if (!laid && (!std::filesystem::is_directory(dir) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)) {
      why = std::string("cannot lay tmpfs over ") + dir;
      return -1;
    }
  laid = true;
  // A trust database of an earlier start is built again from this start's trust file.
  for (const auto& entry : std::filesystem::directory_iterator("/var/lib/fapolicyd"))
    std::filesystem::remove_all(entry.path());
  // Mount marks only (a file-system mark would reach past this namespace); runs as root so that
  // the death signal set below survives.
  std::ofstream("/etc/fapolicyd/fapolicyd.conf")
      << "permissive = 0\nnice_val = 0\nq_size = 640\nuid = root\ngid = root\ndo_stat_report = 0\n"
         "detailed_report = 0\ndb_max_size = 50\nsubj_cache_size = 1549\nobj_cache_size = 8191\n"
         "watch_fs = ext4\ntrust = file\nintegrity = "
      << integrity << "\nrpm_sha256_only = 0\nallow_filesystem_mark = 0\n";
  std::ofstream("/etc/fapolicyd/compiled.rules") << rules;
  std::ofstream("/etc/fapolicyd/fapolicyd.trust") << trust;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    execl(kFapolicyd, kFapolicyd, "--debug-deny", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) why = "cannot fork";
  return pid;
}

// Waits until the launched fapolicyd listens and has placed its marks; false (it is ended, and
// why) when it does not within a minute or places a mark that is not a mount mark.
inline bool waitForFapolicyd(pid_t pid, const std::string& logPath, std::string& why) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto fail = [&](std::string text) {
    why = std::move(text);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  };
  while (readText(logPath).find("Starting to listen for events") == std::string::npos) {
    if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
      return fail("it did not start listening: " + readText(logPath));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // It may place its marks after it says it listens: until one is there, opens pass unseen.
  auto marked = [pid] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ignored))
      if (readText(entry.path()).find("fanotify mnt_id:") != std::string::npos) return true;
    return false;
  };
  while (!marked() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Its marks must all be mount marks, on this namespace's mounts.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
    const std::string info = readText(entry.path());
    if (info.find("fanotify sdev:") != std::string::npos || info.find("fanotify ino:") != std::string::npos)
      return fail("it placed a mark that is not a mount mark");
  }
  return true;
}

// Launched and listening: the pid, else -1 (and why).
inline pid_t startFapolicyd(const std::string& logPath, std::string& why,
                            const std::string& rules = "allow perm=any all : all\n", const std::string& trust = "",
                            const char* integrity = "none") {
  const pid_t pid = launchFapolicyd(logPath, why, rules, trust, integrity);
  return pid > 0 && waitForFapolicyd(pid, logPath, why) ? pid : -1;
}

inline void stopFapolicyd(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace first_opens
