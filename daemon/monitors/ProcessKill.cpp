#include "monitors/ProcessKill.h"

#include "monitors/ProcessesMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr int32_t kSignalled = 2;
constexpr int32_t kFailed = -1;
constexpr int32_t kRefused = 3;
constexpr int32_t kNotSignalled = 4;

// A process pinned by a pidfd: while it is held, the pid cannot name another process for the
// signal sent through it. Kernels without pidfds get the plain signal right after the checks.
class PinnedProcess {
 public:
  explicit PinnedProcess(int32_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    unpinned_ = fd_ < 0 && errno == ENOSYS;
#else
    unpinned_ = true;
#endif
  }
  ~PinnedProcess() {
    if (fd_ >= 0) close(fd_);
  }
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  bool held() const { return fd_ >= 0 || unpinned_; }
  bool sendKill() const {
#ifdef SYS_pidfd_send_signal
    if (fd_ >= 0) return syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
#endif
    return ::kill(pid_, SIGKILL) == 0;
  }

 private:
  int32_t pid_;
  int fd_ = -1;
  bool unpinned_ = false;
};

std::string liveExecutable(int32_t pid) {
  std::string exe;
  readProcessExe(&exe, pid);
  return exe;
}

// The daemon, its process group and the system's first processes are never signalled.
bool refusedPid(int32_t pid) {
  if (pid <= 2 || pid == getpid() || pid == getpgrp()) return true;
  const pid_t group = getpgid(pid);
  return group >= 0 && group == getpgrp();
}

enum class Outcome { Signalled, Failed, Refused, Changed };

int32_t statusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Signalled:
      return kSignalled;
    case Outcome::Refused:
      return kRefused;
    case Outcome::Changed:
      return kNotSignalled;
    case Outcome::Failed:
      break;
  }
  return kFailed;
}

// What a running process must still be for the signal to reach it. An empty executable or a
// zero start time is not checked (the caller knows nothing of it).
struct Expected {
  std::string exePath;
  int64_t startTime = 0;
  // A parent cannot have started after its child: a later start means the pid was reused.
  int64_t startedBy = 0;
};

// The one gate of every signal: refuse, pin, check the pinned process is the one expected,
// then signal through the pin.
Outcome signalChecked(int32_t pid, const Expected& expected) {
  if (refusedPid(pid)) return Outcome::Refused;
  PinnedProcess pinned(pid);
  if (!pinned.held()) return Outcome::Failed;  // already ended
  // Read after pinning: what is read now is the pinned process, or it has ended.
  const std::string exe = liveExecutable(pid);
  if (isProtectedSystemProcess(exe)) return Outcome::Refused;
  if (refusedPid(pid)) return Outcome::Refused;
  int64_t started = 0;
  readProcessStartTime(&started, pid);
  if (!expected.exePath.empty() && expected.exePath != "-" && exe != expected.exePath) return Outcome::Changed;
  if (expected.startTime != 0 && started != expected.startTime) return Outcome::Changed;
  if (expected.startedBy != 0 && started > expected.startedBy) return Outcome::Changed;
  return pinned.sendKill() ? Outcome::Signalled : Outcome::Failed;
}

Expected expectedOf(const ProcessRecord& record) { return Expected{record.exePath, record.startTime, 0}; }

bool refusedRecord(const ProcessRecord& record) {
  return refusedPid(record.pid) || isProtectedSystemProcess(record.exePath);
}

void tell(const KillReport& report, const ProcessRecord& record, KillMode mode, int32_t status, int64_t context1,
          int64_t context2) {
  if (report) report(record, mode, status, context1, context2);
}

Outcome signalParent(const ProcessRecord& record) {
  return signalChecked(record.ppid, Expected{std::string(), 0, record.startTime});
}

// Descendants depth first, deepest first, children in list order. `visited` ends the walk on
// ppid cycles (a record listed as its own ancestor) and on pids listed twice.
void killDescendants(const ProcessRecord& parent, KillMode mode, const std::vector<ProcessRecord>& list,
                     const KillReport& report, int64_t context1, int64_t context2, std::set<int32_t>& visited) {
  for (const ProcessRecord& child : list) {
    if (child.ppid != parent.pid || !visited.insert(child.pid).second) continue;
    if (refusedRecord(child)) {
      tell(report, child, 3, kRefused, context1, context2);
      continue;
    }
    killDescendants(child, 3, list, report, context1, context2, visited);
    tell(report, child, 3, kNotSignalled, context1, context2);
    tell(report, child, mode, statusOf(signalChecked(child.pid, expectedOf(child))), context1, context2);
  }
}

}  // namespace

bool isProtectedSystemProcess(const std::string& exePath) {
  std::vector<std::string> paths = protectedProcessPaths();
  if (paths.empty()) {
    ProcessesMonitor::instance();
    paths = protectedProcessPaths();
  }
  return std::find(paths.begin(), paths.end(), exePath) != paths.end();
}

bool ProcessRecord::kill(KillMode mode, const std::vector<ProcessRecord>* list, const KillReport& report,
                         int64_t context1, int64_t context2) const {
  if (refusedRecord(*this)) {
    tell(report, *this, mode, kRefused, context1, context2);
    return false;
  }
  int32_t status = kNotSignalled;
  switch (mode) {
    case 0:
      status = statusOf(signalChecked(pid, expectedOf(*this)));
      break;
    case 1:
      status = statusOf(signalParent(*this));
      break;
    case 2:
      status = statusOf(signalChecked(pid, expectedOf(*this)));
      if (status == kSignalled) status = statusOf(signalParent(*this));
      break;
    case 3:
    case 4: {
      if (mode == 4) status = statusOf(signalChecked(pid, expectedOf(*this)));
      if (list == nullptr) {
        tell(report, *this, mode, kFailed, context1, context2);
        return false;
      }
      std::set<int32_t> visited{pid};
      killDescendants(*this, mode, *list, report, context1, context2, visited);
      break;
    }
    default:
      break;
  }
  tell(report, *this, mode, status, context1, context2);
  return status == kSignalled;
}

bool killProcessesUsingFile(const std::string& path) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  std::vector<int32_t> holders;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_type != DT_DIR || entry->d_name[0] == '\0' ||
        std::strspn(entry->d_name, "0123456789") != std::strlen(entry->d_name))
      continue;
    const int fds =
        openat(dirfd(proc), (std::string(entry->d_name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    DIR* listing = fdopendir(fds);
    if (listing == nullptr) {
      close(fds);
      continue;
    }
    while (const dirent* link = readdir(listing)) {
      if (link->d_type != DT_LNK) continue;
      char target[4096];
      const ssize_t length = readlinkat(dirfd(listing), link->d_name, target, sizeof target - 1);
      if (length >= 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
        holders.push_back(std::atoi(entry->d_name));
        break;  // one signal a process, however many descriptors it holds
      }
    }
    closedir(listing);
  }
  closedir(proc);
  bool signalled = false;
  for (const int32_t pid : holders) signalled = signalChecked(pid, Expected{}) == Outcome::Signalled || signalled;
  return signalled;
}

bool killProcessesByExecutable(const std::string& exePath) {
  if (isProtectedSystemProcess(exePath)) return false;
  std::vector<ProcessRecord> list;
  if (!ProcessesMonitor::instance().getProcessList(&list, true)) return false;
  for (const ProcessRecord& record : list)
    if (record.exePath == exePath) return signalChecked(record.pid, expectedOf(record)) == Outcome::Signalled;
  return false;
}
