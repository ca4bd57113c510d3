// The daemon killed at any moment, by kill -9 of its worker, of its supervisor or of both, while
// the worker runs its commands: no open of the guarded image waits for good afterwards, and no
// process left behind keeps the guard's fanotify group alive.
#include "common/ProcessReaper.h"
#include "common/ProcessStat.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/GuardWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kImage = "/opt/killed.img";
const char* const kGuarded = "/opt/killed";
// Each run of the stand-in rpm adds a line here.
const char* const kRpmRuns = "/opt/rpm-runs";
constexpr int kRounds = 50;

// The state letter and the parent of a process; false when it is gone.
bool stateAndParent(pid_t pid, char* state, pid_t* parent) {
  ProcessStat stat;
  if (!readProcessStat(pid, &stat)) return false;
  *state = stat.state;
  *parent = stat.parent;
  return true;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc))
    if (const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name)); pid > 0) pids.push_back(pid);
  closedir(proc);
  return pids;
}

// Every live process below this one: whatever the daemon left behind is reparented here (the
// daemon's starter makes this process a subreaper).
std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parents;
  for (pid_t pid : allProcesses()) {
    char state = 0;
    pid_t parent = 0;
    if (stateAndParent(pid, &state, &parent) && state != 'Z') parents[pid] = parent;
  }
  // The test support's sentinel is not the daemon's: it must outlive every round.
  parents.erase(reaper::state().sentinel);
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1;) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
      const auto next = parents.find(up);
      if (next == parents.end()) break;
      up = next->second;
    }
  }
  return found;
}

std::string commandOf(pid_t pid) {
  std::string command = readWholeFile("/proc/" + std::to_string(pid) + "/comm");
  if (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

bool holdsFanotifyGroup(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:[fanotify]") holds = true;
  }
  closedir(fds);
  return holds;
}

// One of the daemon's own two, or a process below its living supervisor: a worker it has forked
// holds the group before its log line names it, and a program a living worker starts holds it
// from its fork until its closing of descriptors, a moment that a loaded machine can stretch.
// What a killed worker started is reparented to this process, so it is never counted here.
bool daemonsOwnProcess(pid_t pid, const std::set<pid_t>& daemonsOwn, pid_t livingSupervisor) {
  if (daemonsOwn.count(pid) != 0) return true;
  char state = 0;
  pid_t parent = 0;
  for (int depth = 0; livingSupervisor > 0 && depth < 64 && stateAndParent(pid, &state, &parent); ++depth) {
    if (parent == livingSupervisor) return true;
    if (parent <= 1 || parent == getpid()) return false;
    pid = parent;
  }
  return false;
}

// Processes of ours, other than the daemon's own, that hold a fanotify group, each as "pid
// (command, state, parent)".
std::vector<std::string> strayGroupHolders(const std::set<pid_t>& daemonsOwn, pid_t livingSupervisor) {
  std::vector<std::string> holders;
  for (pid_t pid : descendants()) {
    if (daemonsOwnProcess(pid, daemonsOwn, livingSupervisor) || !holdsFanotifyGroup(pid)) continue;
    char state = 0;
    pid_t parent = 0;
    stateAndParent(pid, &state, &parent);
    holders.push_back(std::to_string(pid) + " (" + commandOf(pid) + ", state " + std::string(1, state) + ", parent " +
                      std::to_string(parent) + " " + commandOf(parent) + ")");
  }
  return holders;
}

void endStrayGroupHolders(const std::set<pid_t>& daemonsOwn, pid_t livingSupervisor) {
  for (pid_t pid : descendants())
    if (!daemonsOwnProcess(pid, daemonsOwn, livingSupervisor) && holdsFanotifyGroup(pid)) kill(pid, SIGKILL);
}

// Watches the worker's main thread, which runs its commands, for a child. As soon as one shows,
// the worker is stopped: when that child then waits in its exec for the guard's verdict (state
// D), which a stopped worker never gives, the worker is left stopped and true comes back, so the
// kill that follows strikes at the very moment a child waits on the daemon. Otherwise the worker
// goes on, until the stand-in rpm has run (its shell's exec is over then) or the time runs out.
bool stopWorkerWhileAChildWaitsInExec(pid_t worker, std::chrono::milliseconds limit) {
  const int rpmRunsBefore = countOccurrences(readWholeFile(kRpmRuns), "run\n");
  const std::string children = "/proc/" + std::to_string(worker) + "/task/" + std::to_string(worker) + "/children";
  const int list = ::open(children.c_str(), O_RDONLY | O_CLOEXEC);
  if (list < 0) return false;
  const std::string workerCommand = commandOf(worker);
  std::set<pid_t> seen;
  const auto deadline = Clock::now() + limit;
  bool caught = false;
  for (int pass = 0; !caught && Clock::now() < deadline; ++pass) {
    if (pass % 256 == 255 && countOccurrences(readWholeFile(kRpmRuns), "run\n") > rpmRunsBefore) break;
    char text[512];
    const ssize_t length = pread(list, text, sizeof text - 1, 0);
    if (length < 0) break;
    text[length] = '\0';
    std::istringstream listed(text);
    for (pid_t child; !caught && listed >> child;) {
      if (!seen.insert(child).second) continue;
      kill(worker, SIGSTOP);
      const auto settle = Clock::now() + std::chrono::milliseconds(50);
      while (Clock::now() < settle) {
        char state = 0;
        pid_t parent = 0;
        if (!stateAndParent(child, &state, &parent) || commandOf(child) != workerCommand) break;  // ended or exec'd
        if (state == 'D') {
          caught = true;
          break;
        }
      }
      if (!caught) kill(worker, SIGCONT);
    }
  }
  ::close(list);
  return caught;
}

void reapEnded() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// True once the process is gone with all its threads: the leader of a killed process shows as a
// zombie while its other threads still tear down its memory, and only then close its
// descriptors. Both of the daemon's processes are this one's to reap (the worker by reparenting).
bool waitUntilGone(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens the file in a child; true when the open returned (allowed or refused) within the bound.
// A child that is still waiting is left running in *waiting.
bool openReturnsWithin(const std::string& path, std::chrono::milliseconds bound, pid_t* waiting) {
  *waiting = -1;
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  if (child < 0) return false;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (waitpid(child, nullptr, WNOHANG) == child) return true;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *waiting = child;
  return false;
}

bool writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  return chmod(path.c_str(), mode) == 0 && fs::file_size(path) == bytes.size();
}

class KilledDaemonTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    if (!mountGuardedImage(kImage, kGuarded, kGuarded)) GTEST_SKIP() << "cannot loop-mount an ext4 image";
    // Files never opened while the guard watched, one for each round's look.
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(writeFile(std::string(kGuarded) + "/probe" + std::to_string(i), "probe\n", 0644));
    // The shell of the daemon's commands is vetted by the guard at each exec: a copy of it on
    // the image stands in for it here, so that a child of the daemon waits in its exec for the
    // guard's verdict, as it does on a machine whose root file system is guarded.
    char shell[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", shell), nullptr);
    shell_ = shell;
    const std::string shellBytes = readWholeFile(shell_);
    ASSERT_FALSE(shellBytes.empty());
    const std::string guardedShell = std::string(kGuarded) + "/sh";
    ASSERT_TRUE(writeFile(guardedShell, shellBytes, 0755));
    // The stand-in rpm, which the package monitor prefers wherever one is found: a little
    // output, a little time, and a line for each run.
    const std::string rpm = std::string("#!/bin/sh\necho run >>") + kRpmRuns +
                            "\nsleep 0.2\n"
                            "printf 'Name        : standin\\nVersion     : 1\\nArchitecture: noarch\\n"
                            "Size        : 1\\nDescription :\\nstand-in\\n'\n";
    rpm_ = std::make_unique<StandInRpm>(rpm);
    ASSERT_EQ(rpm_->error(), "");
    ASSERT_TRUE(bind(guardedShell, shell_)) << shell_;
    shellBound_ = true;
  }

  void TearDown() override {
    if (shellBound_) umount2(shell_.c_str(), MNT_DETACH);
    rpm_.reset();
    umount2(kGuarded, MNT_DETACH);
    std::error_code ignored;
    fs::remove(kImage, ignored);
  }

  static bool bind(const std::string& from, const std::string& to) {
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

  std::string shell_;
  bool shellBound_ = false;
  std::unique_ptr<StandInRpm> rpm_;
};

const char* const kLog = "/opt/killed-daemon.log";

// Starts the daemon in supervisor mode as a service would (standard descriptors only, its own
// process group, standard error to the log) without waiting for it: the rounds strike from the
// moment its worker exists. Its supervisor's pid.
pid_t launchDaemon() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  unlink(kLog);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    reaper::inSpawnedChild(parent);
    execDaemonLoggingTo(kLog, daemonPath());
  }
  if (child > 0) {
    setpgid(child, child);
    reaper::watchGroup(child);
  }
  return child;
}

// Ends whatever is left of the daemon and its children: all of them are this process's.
void endEverything(pid_t supervisor) {
  if (supervisor > 0) kill(-supervisor, SIGKILL);
  for (pid_t pid : descendants()) kill(pid, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!descendants().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  reapEnded();
}

TEST_F(KilledDaemonTest, NoOpenWaitsForGoodAfterAKillAtAnyMoment) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  enum Victim { kWorker, kSupervisor, kBoth };
  const char* const victimNames[] = {"worker", "supervisor", "both"};
  pid_t supervisor = -1;
  size_t struckWorkers = 0;
  int caughtInExec = 0;
  int whileRpmRuns = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Victim victim = static_cast<Victim>(round % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill " + victimNames[victim]);
    const bool fresh = supervisor < 0;
    if (fresh) {
      supervisor = launchDaemon();
      ASSERT_GT(supervisor, 0);
      struckWorkers = 0;
    }
    // The round's worker: the first one its supervisor started after the last one struck.
    std::vector<int> workers;
    const auto started = Clock::now() + std::chrono::seconds(90);
    while ((workers = workerPids(readWholeFile(kLog))).size() <= struckWorkers && Clock::now() < started)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(workers.size(), struckWorkers) << "a worker of the daemon\n" << readWholeFile(kLog);
    const pid_t worker = workers[struckWorkers];
    struckWorkers = workers.size();

    // The rounds that end a new daemon strike while a child of its worker waits in its exec, when
    // one is caught doing so while the worker starts; the others that start a new daemon while
    // its worker's stand-in rpm runs; the rest at a random moment of the worker's first three
    // seconds.
    if (fresh && victim != kWorker) {
      caughtInExec += stopWorkerWhileAChildWaitsInExec(worker, std::chrono::seconds(20));
    } else if (fresh) {
      const int before = countOccurrences(readWholeFile(kRpmRuns), "run\n");
      const auto deadline = Clock::now() + std::chrono::seconds(90);
      while (countOccurrences(readWholeFile(kRpmRuns), "run\n") == before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_LT(Clock::now(), deadline) << "a run of the stand-in rpm by worker " << worker;
      ++whileRpmRuns;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    }
    if (victim != kWorker) kill(supervisor, SIGKILL);
    if (victim != kSupervisor) kill(worker, SIGKILL);

    std::set<pid_t> daemonsOwn;
    std::chrono::milliseconds bound(1000);
    if (victim == kWorker) {
      // The supervisor lives on and starts the next worker: an open waits for it, within the
      // guard's answer bound.
      daemonsOwn.insert(supervisor);
      bound = std::chrono::seconds(33);
      ASSERT_TRUE(waitUntilGone(worker, std::chrono::seconds(30))) << "worker " << worker;
    } else {
      ASSERT_TRUE(waitUntilGone(supervisor, std::chrono::seconds(30))) << "supervisor " << supervisor;
      ASSERT_TRUE(waitUntilGone(worker, std::chrono::seconds(30))) << "worker " << worker;
    }
    pid_t waiting = -1;
    const std::string probe = std::string(kGuarded) + "/probe" + std::to_string(round);
    const bool returned = openReturnsWithin(probe, bound, &waiting);
    if (victim == kWorker) {
      const std::vector<int> now = workerPids(readWholeFile(kLog));
      if (now.size() > struckWorkers) daemonsOwn.insert(now[struckWorkers]);
    }
    const pid_t livingSupervisor = victim == kWorker ? supervisor : -1;
    const std::vector<std::string> holders = strayGroupHolders(daemonsOwn, livingSupervisor);
    EXPECT_TRUE(returned) << "an open of " << probe << " still waits after " << bound.count() << " ms";
    EXPECT_TRUE(holders.empty()) << "left holding the guard's group: " << testing::PrintToString(holders);
    // Whatever went wrong, the next round starts clean: a stray holder is ended, which lets a
    // waiting open through.
    endStrayGroupHolders(daemonsOwn, livingSupervisor);
    if (waiting > 0) {
      kill(waiting, SIGKILL);
      waitpid(waiting, nullptr, 0);
    }
    if (victim != kWorker) {
      endEverything(-1);
      supervisor = -1;
    }
    reapEnded();
    if (HasFailure()) break;
  }
  endEverything(supervisor);
  std::printf("rounds struck while a child of the worker waited in its exec: %d, while rpm ran: %d\n", caughtInExec,
              whileRpmRuns);
}

}  // namespace
