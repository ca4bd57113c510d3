#include "service/Supervisor.h"

#include "foundation/Log.h"
#include "protection/FanotifyGroupKeeper.h"
#include "service/DaemonLock.h"
#include "service/ServiceBody.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often the supervisor looks at its worker while it waits for its end.
constexpr auto kWorkerWatchPeriod = std::chrono::milliseconds(250);
// How long a killed worker may take to end before the next one starts beside it. A process ends
// within moments of its kill, even on a loaded machine, unless a thread of it waits in the
// kernel for something that may never come (a file system's server that does not answer).
constexpr auto kLingerBound = std::chrono::seconds(3);
// At a stop: how long the worker has to end on SIGTERM before it gets SIGKILL.
constexpr auto kStopKillAfter = std::chrono::seconds(1);

// How the worker ended, so that a crash or a kill is visible in the log before the next start.
void logWorkerEnd(pid_t worker, const int* status) {
  if (status && WIFEXITED(*status)) {
    std::fprintf(stderr, "%s | %s | Server: Client %d exited with status %d\n", logTimestamp(),
                 WEXITSTATUS(*status) == kWorkerExitStatus % 256 ? "INFO " : "ERROR", static_cast<int>(worker),
                 WEXITSTATUS(*status));
  } else if (status && WIFSIGNALED(*status)) {
    std::fprintf(stderr, "%s | ERROR | Server: Client %d was killed by signal %d (%s)%s\n", logTimestamp(),
                 static_cast<int>(worker), WTERMSIG(*status), strsignal(WTERMSIG(*status)),
                 WCOREDUMP(*status) ? ", core dumped" : "");
  } else {
    std::fprintf(stderr, "%s | ERROR | Server: Client %d ended, how is not known\n", logTimestamp(),
                 static_cast<int>(worker));
  }
}

// True once the process's main thread has ended (state Z or X): the process was killed, crashed
// or exited, and only waits for the rest of its threads. A thread that waits in the kernel keeps
// it so, with every descriptor it holds, and waitpid tells nothing meanwhile.
bool mainThreadEnded(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  // "pid (comm) state ...": the name may hold anything, so look after its last ')'.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

class Supervisor {
 public:
  explicit Supervisor(WorkerBody runWorker) : runWorker_(runWorker) {}
  [[noreturn]] void run();

 private:
  enum class WorkerEnd { kEnded, kLingers, kStop };

  void takeStopSignals();
  bool stopRequested();
  void pause(std::chrono::milliseconds period);
  [[noreturn]] void runForkedWorker(int servedFd);
  WorkerEnd waitForWorker(pid_t worker, int& status, bool& statusKnown);
  void reapLingering();
  [[noreturn]] void stop(pid_t worker);

  const WorkerBody runWorker_;
  const pid_t self_ = getpid();
  FanotifyGroupKeeper guardGroup_;
  sigset_t stopSignals_{};
  // Readable once a stop was asked for; -1 when the signals keep their default (the process ends
  // on them at once, as it did before it could stop cleanly).
  int stopFd_ = -1;
  int stopSignal_ = 0;
  // Workers killed that have not ended yet: each is reaped, and its end logged, when it comes.
  std::vector<pid_t> lingering_;
};

void Supervisor::takeStopSignals() {
  sigemptyset(&stopSignals_);
  sigaddset(&stopSignals_, SIGTERM);
  sigaddset(&stopSignals_, SIGINT);
  // Taken as a descriptor that every wait of the supervisor polls, so no wait outlasts a stop.
  if (sigprocmask(SIG_BLOCK, &stopSignals_, nullptr) != 0) return;
  stopFd_ = signalfd(-1, &stopSignals_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stopFd_ < 0) {
    sigprocmask(SIG_UNBLOCK, &stopSignals_, nullptr);
    std::fprintf(stderr, "%s | ERROR | Server: cannot take the stop signals (%d); a stop ends the daemon at once\n",
                 logTimestamp(), errno);
  }
}

bool Supervisor::stopRequested() {
  // Every signal waiting is read, the first one kept: a second stop signal left unread would
  // keep each later wait of the stop from waiting at all.
  signalfd_siginfo signal{};
  while (stopFd_ >= 0 && read(stopFd_, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal))
    if (stopSignal_ == 0) stopSignal_ = static_cast<int>(signal.ssi_signo);
  return stopSignal_ != 0;
}

void Supervisor::pause(std::chrono::milliseconds period) {
  // Without reading the group: its opens wait, counted from the worker's last beat.
  pollfd stop{stopFd_, POLLIN, 0};
  (void)poll(&stop, stopFd_ >= 0 ? 1 : 0, static_cast<int>(period.count()));
}

void Supervisor::runForkedWorker(int servedFd) {
  // A worker without its supervisor would serve on unwatched, beside the next daemon.
  endWithParent(self_);
  // The worker ends on a stop signal at once, as before: the supervisor sees to the rest.
  if (stopFd_ >= 0) {
    close(stopFd_);
    sigprocmask(SIG_UNBLOCK, &stopSignals_, nullptr);
  }
  runWorker_(guardGroup_.handover(), servedFd);
  std::_Exit(1);
}

// Waits for the worker's end, as waitpid does, with two exceptions. A worker that lives but whose
// guard no longer serves (stopped, deadlocked, a thread stuck in the kernel) would hold the
// openers on guarded file systems past the answer bound, which only that worker keeps: once its
// heartbeat is silent for the stall bound, what it read is denied and it is killed (a stopped
// process dies of it too). And a killed worker that has not ended a few seconds later is left to
// linger: the next one starts.
Supervisor::WorkerEnd Supervisor::waitForWorker(pid_t worker, int& status, bool& statusKnown) {
  // When it was killed here, or first seen killed.
  std::optional<Clock::time_point> killedAt;
  for (;;) {
    const pid_t waited = waitpid(worker, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) {
      statusKnown = waited == worker;
      return WorkerEnd::kEnded;
    }
    reapLingering();
    if (stopRequested()) return WorkerEnd::kStop;
    const Clock::time_point now = Clock::now();
    if (killedAt) {
      if (now - *killedAt >= kLingerBound) return WorkerEnd::kLingers;
    } else if (guardGroup_.workerStalled()) {
      const std::size_t denied = guardGroup_.takeOverFromStalled();
      std::fprintf(stderr,
                   "%s | ERROR | Server: Client %d has not served the guard for %lld s: the %zu opens it held are "
                   "denied and it is killed\n",
                   logTimestamp(), static_cast<int>(worker),
                   static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(guardGroup_.stallBound()).count()),
                   denied);
      kill(worker, SIGKILL);
      killedAt = now;
    } else if (mainThreadEnded(worker)) {
      killedAt = now;
    }
    pause(kWorkerWatchPeriod);
  }
}

void Supervisor::reapLingering() {
  for (auto each = lingering_.begin(); each != lingering_.end();) {
    int status = 0;
    const pid_t waited = waitpid(*each, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) {
      ++each;
      continue;
    }
    std::fprintf(stderr, "%s | INFO  | Server: Client %d, left to linger, has ended\n", logTimestamp(),
                 static_cast<int>(*each));
    logWorkerEnd(*each, waited == *each ? &status : nullptr);
    each = lingering_.erase(each);
  }
}

void Supervisor::stop(pid_t worker) {
  std::fprintf(stderr, "%s | INFO  | Server: stopping on signal %d (%s)\n", logTimestamp(), stopSignal_,
               strsignal(stopSignal_));
  if (worker > 0) {
    kill(worker, SIGTERM);
    const Clock::time_point asked = Clock::now();
    bool killed = false;
    for (;;) {
      int status = 0;
      const pid_t waited = waitpid(worker, &status, WNOHANG);
      if (waited < 0 && errno == EINTR) continue;
      if (waited != 0) {
        logWorkerEnd(worker, waited == worker ? &status : nullptr);
        break;
      }
      const Clock::duration waiting = Clock::now() - asked;
      if (!killed && waiting >= kStopKillAfter) {
        kill(worker, SIGKILL);
        killed = true;
      }
      if (waiting >= kLingerBound) {
        lingering_.push_back(worker);
        break;
      }
      stopRequested();
      pause(std::chrono::milliseconds(50));
    }
  }
  reapLingering();
  if (guardGroup_.kept()) {
    // The marks go first: nothing new waits on the group from here on.
    const bool lifted = guardGroup_.liftMarks();
    // Allowed, as the kernel itself allows whatever a group still holds once its last
    // descriptor is closed, which is what a stop always did: with the marks gone, the same open
    // made a moment later goes through unvetted, so a denial would protect nothing and would
    // only fail whatever happened to open a file while the daemon stopped.
    const std::size_t answered = guardGroup_.answerAll(FAN_ALLOW);
    std::fprintf(stderr, "%s | %s | Server: the guard's marks are %s; %zu opens still waiting were let through\n",
                 logTimestamp(), lifted ? "INFO " : "ERROR", lifted ? "lifted" : "not all lifted", answered);
  }
  // A group of the worker's own (the supervisor had none to keep) goes only with the worker.
  for (const pid_t each : lingering_)
    std::fprintf(stderr,
                 "%s | ERROR | Server: Client %d was killed and has not ended (a thread of it waits in the kernel); "
                 "%s\n",
                 logTimestamp(), static_cast<int>(each),
                 guardGroup_.kept() ? "it holds no mark of the guard" : "its guard's marks go when it ends");
  std::fprintf(stderr, "%s | INFO  | Server: stopped\n", logTimestamp());
  std::exit(0);
}

void Supervisor::run() {
  std::fprintf(stderr, "%s | INFO  | Server: Init\n", logTimestamp());
  // The guard's fanotify group outlives each worker, so that a worker's end lets no open
  // through; without fanotify here each worker's guard makes its own.
  if (guardGroup_.open())
    std::fprintf(stderr, "%s | INFO  | Server: the guard's fanotify group is kept across workers\n", logTimestamp());
  takeStopSignals();
  unsigned delay = 0;
  for (;;) {
    if (stopRequested()) stop(-1);
    std::fprintf(stderr, "%s | INFO  | Server: Forking client thread\n", logTimestamp());
    int served[2] = {-1, -1};
    if (pipe2(served, O_CLOEXEC | O_NONBLOCK) != 0) served[0] = served[1] = -1;
    guardGroup_.watchNextWorker();
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "%s | ERROR | fork\n", logTimestamp());
      std::exit(1);
    }
    if (child == 0) {
      if (served[0] >= 0) close(served[0]);
      runForkedWorker(served[1]);
    }
    guardGroup_.handedOver();
    if (served[1] >= 0) close(served[1]);
    const std::time_t started = std::time(nullptr);
    std::fprintf(stderr, "%s | INFO  | Server: Client as PID %d\n", logTimestamp(), static_cast<int>(child));
    int status = 0;
    bool statusKnown = false;
    const uint64_t deniedBefore = guardGroup_.deniedOverdue();
    const WorkerEnd end = waitForWorker(child, status, statusKnown);
    if (end == WorkerEnd::kStop) stop(child);
    if (end == WorkerEnd::kLingers) {
      lingering_.push_back(child);
      std::fprintf(stderr,
                   "%s | ERROR | Server: Client %d was killed and has not ended within %lld s (a thread of it waits in "
                   "the kernel): the next one starts beside it\n",
                   logTimestamp(), static_cast<int>(child),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLingerBound).count()));
    } else {
      std::fprintf(stderr, "%s | INFO  | Server: Client finished...\n", logTimestamp());
    }
    // A stop that came with the worker's end (a service manager signals every process of the
    // service): what the worker left is answered as at any stop.
    if (stopRequested()) {
      if (end == WorkerEnd::kEnded) logWorkerEnd(child, statusKnown ? &status : nullptr);
      stop(-1);
    }
    // First, before this process reads the group again: the sweep answers by number, and a
    // number this process got from a read of its own could be one the worker left unanswered.
    guardGroup_.workerGone();
    if (const std::size_t orphans = guardGroup_.denyOrphans(); orphans > 0)
      std::fprintf(stderr, "%s | ERROR | Server: %zu opens the worker had not answered were denied\n", logTimestamp(),
                   orphans);
    if (end == WorkerEnd::kEnded) logWorkerEnd(child, statusKnown ? &status : nullptr);
    char byte = 0;
    const bool workerServed = served[0] >= 0 && read(served[0], &byte, 1) == 1;
    if (served[0] >= 0) close(served[0]);
    // A worker that keeps dying at start must not turn into a fork storm. Meanwhile the
    // opens on guarded file systems wait for the next worker, each within the answer bound.
    delay = nextRestartDelay(delay, std::time(nullptr) - started, workerServed);
    guardGroup_.serveFor(std::chrono::seconds(delay), stopFd_);
    reapLingering();
    if (const uint64_t denied = guardGroup_.deniedOverdue() - deniedBefore; denied > 0)
      std::fprintf(stderr,
                   "%s | ERROR | Server: %llu opens waited past the guard's answer bound for a worker and "
                   "were denied\n",
                   logTimestamp(), static_cast<unsigned long long>(denied));
  }
}

}  // namespace

void runSupervisor(WorkerBody runWorker) {
  // Never left but through exit, in the supervisor and in each worker alike.
  Supervisor supervisor(runWorker);
  supervisor.run();
}
