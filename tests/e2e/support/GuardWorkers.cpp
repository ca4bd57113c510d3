/*
 * Observes the guard's workers from outside, through the daemon's log and /proc, without any help
 * from the daemon itself. The pids come from the log lines that announce each worker, and the
 * other functions take such a pid to wait for later log lines, sample memory, list fanotify marks
 * or await the end. The waits poll through waitFor, so they return false at their bound instead of
 * hanging. The open from outside depends on a namespace descriptor captured during static
 * initialization, before a suite changes namespace.
 */
#include "e2e/support/GuardWorkers.h"

#include "common/ProcessStat.h"
#include "e2e/support/HoldingFuseMount.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>

namespace e2e {

namespace {

// The mount namespace this program started in, taken at its start, before a suite enters its own.
const int kOutsideNamespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);

std::vector<std::string> descriptorFolders(pid_t pid) {
  std::vector<std::string> folders;
  for (const pid_t tid : threadsOf(pid))
    folders.push_back("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid));
  return folders;
}

}  // namespace

std::vector<int> workerPids(const std::string& log) {
  static const std::regex line("Server: Client as PID (\\d+)");
  std::vector<int> pids;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) pids.push_back(std::stoi((*at)[1]));
  return pids;
}

int lastWorkerPid(const std::string& log) {
  const std::vector<int> pids = workerPids(log);
  return pids.empty() ? -1 : pids.back();
}

int64_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

ResidentPeak::ResidentPeak(int pid, std::chrono::milliseconds every) : peak_(residentBytes(pid)) {
  thread_ = std::thread([this, pid, every] {
    while (!stop_) {
      const int64_t now = residentBytes(pid);
      // After the constructor's first reading only this thread writes the peak, so a separate
      // compare and store loses no update. The -1 of a vanished process never lowers it.
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(every);
    }
  });
}

int64_t ResidentPeak::end() {
  stop_ = true;
  // This can wait out one sampling interval. A second call finds nothing to join, so the
  // destructor may follow an explicit end().
  if (thread_.joinable()) thread_.join();
  return peak_;
}

bool waitForWorkerLine(const Daemon& daemon, int pid, const std::string& text) {
  return waitFor(
      [&] {
        const std::string log = daemon.log();
        // The newline keeps pid 12 from matching the line of pid 123.
        const size_t started = log.find("Server: Client as PID " + std::to_string(pid) + "\n");
        return started != std::string::npos && log.find(text, started) != std::string::npos;
      },
      std::chrono::seconds(120));
}

// At a first start, with no settings yet, the timer starts the guard after the service is ready;
// a later worker starts it before it vets the opens it held: both lines, in either order.
bool waitUntilVetting(const Daemon& daemon, int pid) {
  return waitForWorkerLine(daemon, pid, "| INFO  | Daemon ready.\n") &&
         waitForWorkerLine(daemon, pid, "| INFO  | Going to start Guard...\n");
}

GroupHolding fanotifyHolding(pid_t pid) {
  GroupHolding holding;
  for (const std::string& folder : descriptorFolders(pid)) {
    DIR* fds = opendir((folder + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* entry = readdir(fds)) {
      char target[PATH_MAX];
      const ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
      // readlinkat adds no terminator, so the length bounds the string; "." and ".." are not links
      // and fail here.
      if (length <= 0 || std::string(target, static_cast<size_t>(length)) != "anon_inode:[fanotify]") continue;
      holding.holdsGroup = true;
      std::ifstream info(folder + "/fdinfo/" + entry->d_name);
      for (std::string line; std::getline(info, line);)
        for (const char* kind : {"fanotify ino:", "fanotify mnt_id:", "fanotify sdev:"})
          if (line.rfind(kind, 0) == 0) holding.marks.push_back(std::to_string(pid) + ": " + line);
    }
    closedir(fds);
  }
  return holding;
}

int openFromOutside(const std::string& path) {
  // Built before the fork, so getpid() names the parent, whose root still leads into the private
  // mounts after the child has left them.
  const std::string throughUs = "/proc/" + std::to_string(getpid()) + "/root" + path;
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    // Done in a forked child because setns moves the caller for good, and the kernel refuses a
    // mount namespace change to a thread sharing its filesystem attributes with others.
    if (kOutsideNamespace < 0 || setns(kOutsideNamespace, CLONE_NEWNS) != 0) _exit(126);
    const int fd = open(throughUs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(errno);
    char buffer[256];
    _exit(read(fd, buffer, sizeof buffer) >= 0 ? 0 : 121);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool waitUntilEnded(pid_t pid, std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        const char state = taskState(pid);
        return state == 0 || state == 'Z';
      },
      limit);
}

}  // namespace e2e
