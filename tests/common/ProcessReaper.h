// Every process a test starts ends with the test, however the test ends.
//
// Three layers, each covering what the one before cannot:
//   - a spawned program gets a parent-death signal (SIGKILL) and a process group of its own,
//     which the programs it starts in turn inherit (the daemon's worker and helpers do);
//   - the test process is a child subreaper: whatever its children leave behind is reparented to
//     it, and endDescendants() kills and reaps every descendant (the e2e suites call it after
//     each test through the listener below, and at exit);
//   - a sentinel process, started once per test program, holds the read end of a pipe only the
//     test process writes to; when the test process ends in any way (a crash, the test runner's
//     SIGKILL), the pipe reaches its end and the sentinel kills every process group it was told
//     of, checking first that the group leader is still the process it was told of.
// A watchdog thread bounds each test as a whole: past its limit it says which test, for how long
// and what it was waiting for, ends the test's processes (which releases whatever waits on
// them) and, if the test still does not finish, aborts the program.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reaper {

struct State {
  std::mutex mutex;
  pid_t owner = -1;  // the process that adopted; forked children are not it
  int sentinelPipe = -1;
  pid_t sentinel = -1;
  std::string test;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds limit{0};
  bool watchdogStarted = false;
  std::vector<std::string> waits;  // innermost last
};

// Never destroyed: the watchdog thread and atexit handlers may use it while statics go away.
inline State& state() {
  static State* s = new State;
  return *s;
}

// The process's start time (field 22 of its stat line), which tells a process from a later one
// that got the same id; empty when there is no such process.
inline std::string startTimeOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::string rest = line.substr(close + 2);  // from field 3 on
  size_t at = 0;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = rest.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return rest.substr(at, rest.find(' ', at) - at);
}

// Parent of every process, from /proc.
inline std::map<pid_t, pid_t> parentsOfAll() {
  std::map<pid_t, pid_t> parents;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return parents;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(file, line);
    const size_t close = line.rfind(')');
    int parent = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %*c %d", &parent) == 1)
      parents[pid] = parent;
  }
  ::closedir(proc);
  return parents;
}

// Every descendant of this process but the sentinel.
inline std::vector<pid_t> descendants() {
  const std::map<pid_t, pid_t> parents = parentsOfAll();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, parent] : parents) children.emplace(parent, pid);
  const pid_t sentinel = state().owner == ::getpid() ? state().sentinel : -1;
  std::vector<pid_t> found, next{::getpid()};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      if (it->second == sentinel) continue;
      found.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return found;
}

// Kills every descendant of this process (the sentinel excepted) and reaps those that are, or
// became, its children. Bounded: a process the kernel will not let go of (stuck in the kernel)
// is named and left. True when none is left.
inline bool endDescendants(std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> left;
  for (;;) {
    left = descendants();
    // Zombies among our own children are reaped here; others' zombies go with their parent.
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    for (const pid_t pid : left) ::waitpid(pid, nullptr, WNOHANG);
    left = descendants();
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string names;
  for (const pid_t pid : left) names += " " + std::to_string(pid);
  std::fprintf(stderr, "reaper: processes still there %lld s after SIGKILL:%s\n", static_cast<long long>(limit.count()),
               names.c_str());
  return false;
}

// The process group of the process, from /proc; 0 when there is no such process.
inline pid_t groupOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(file, line);
  const size_t close = line.rfind(')');
  int parent = 0, group = 0;
  if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %*c %d %d", &parent, &group) != 2) return 0;
  return group;
}

// Kills the process group and reaps its members that are, or became, children of this process,
// leaving every other process alone. Bounded as endDescendants is; true when none is left.
inline bool endGroup(pid_t group, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (group <= 1) return true;  // kill(-1) or kill(0) would reach far more than the group
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ::kill(-group, SIGKILL);
    bool left = false;
    for (const auto& [pid, parent] : parentsOfAll()) {
      if (groupOf(pid) != group) continue;
      if (parent == ::getpid() && ::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      left = true;
    }
    if (!left) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "reaper: process group %d still there %lld s after SIGKILL\n", static_cast<int>(group),
               static_cast<long long>(limit.count()));
  return false;
}

// The sentinel: reads "<group> <leader start time>" lines until the test process is gone, then
// kills each group whose leader is gone or is still the process it was told of.
inline const char* sentinelScript() {
  return "groups=()\n"
         "while read -r group start; do groups+=(\"$group $start\"); done\n"
         "for entry in \"${groups[@]}\"; do\n"
         "  set -- $entry\n"
         "  if [ -r /proc/$1/stat ]; then\n"
         "    now=$(sed -E 's/.*\\) //' /proc/$1/stat 2>/dev/null | cut -d' ' -f20)\n"
         "    [ \"$now\" = \"$2\" ] || continue\n"
         "  fi\n"
         "  kill -KILL -- -$1 2>/dev/null\n"
         "done\n";
}

inline void endAtExit() {
  if (state().owner == ::getpid()) endDescendants(std::chrono::seconds(20));
}

// Makes this process the reaper of everything it starts from now on; once per process.
inline void adopt() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.owner == ::getpid()) return;
  s.owner = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atexit(endAtExit);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t sentinel = ::fork();
  if (sentinel == 0) {
    // Out of the test's group and session, so that what ends the test leaves the sentinel to act.
    ::setsid();
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::execl("/bin/bash", "bash", "-c", sentinelScript(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  if (sentinel < 0) {
    ::close(fds[1]);
    return;
  }
  s.sentinel = sentinel;
  s.sentinelPipe = fds[1];
}

// Tells the sentinel of a process group (whose leader is `group`) to kill if this process dies.
inline void watchGroup(pid_t group) {
  State& s = state();
  const std::string line = std::to_string(group) + " " + startTimeOf(group) + "\n";
  std::lock_guard lock(s.mutex);
  if (s.owner != ::getpid() || s.sentinelPipe < 0) return;
  // A sentinel that is gone (a test killed it) must not take the test down with SIGPIPE.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  if (::write(s.sentinelPipe, line.data(), line.size()) < 0 && errno == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// In a forked child, before its exec: a group of its own and death with its parent. `parent` is
// the forking process's id, taken before the fork (it may have ended in between).
inline void inSpawnedChild(pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(125);
}

// Names what the test waits for while the object lives; the watchdog says it when it fires.
class Waiting {
 public:
  explicit Waiting(std::string what) {
    std::lock_guard lock(state().mutex);
    state().waits.push_back(std::move(what));
  }
  ~Waiting() {
    std::lock_guard lock(state().mutex);
    if (!state().waits.empty()) state().waits.pop_back();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

inline std::string currentWaits() {
  std::lock_guard lock(state().mutex);
  std::string text;
  for (const std::string& what : state().waits) text += (text.empty() ? "" : "; ") + what;
  return text.empty() ? "nothing the helpers know of" : text;
}

// Past the test's limit: say so, end its processes, and abort when even that does not end it.
inline void watch() {
  std::string firedFor, reportedFor;
  long long reportedAt = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string test;
    std::chrono::steady_clock::time_point started;
    std::chrono::seconds limit{0};
    {
      std::lock_guard lock(state().mutex);
      test = state().test;
      started = state().started;
      limit = state().limit;
    }
    if (test.empty() || limit.count() <= 0) continue;
    const auto ran = std::chrono::steady_clock::now() - started;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
    // A long test says what it waits for every two minutes, so a log cut off by whatever ends
    // the run still shows where it stood.
    if (test != reportedFor) {
      reportedFor = test;
      reportedAt = 0;
    }
    if (ran < limit && seconds >= reportedAt + 120) {
      reportedAt = seconds;
      std::fprintf(stderr, "watchdog: %s has run %lld s, waiting for: %s\n", test.c_str(),
                   static_cast<long long>(seconds), currentWaits().c_str());
      std::fflush(stderr);
    }
    if (ran < limit) continue;
    if (firedFor != test) {
      firedFor = test;
      std::fprintf(stderr, "watchdog: %s still runs after %lld s, waiting for: %s; ending its processes\n",
                   test.c_str(), static_cast<long long>(limit.count()), currentWaits().c_str());
      std::fflush(stderr);
      endDescendants(std::chrono::seconds(30));
    } else if (ran > limit + std::chrono::seconds(90)) {
      std::fprintf(stderr, "watchdog: %s did not end within 90 s of its processes' end; aborting\n", test.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
}

// Bounds each test to `limit` (unless VEXO_TEST_LIMIT_SECONDS says otherwise) and ends every
// process a test left when it ends.
class Listener : public ::testing::EmptyTestEventListener {
 public:
  explicit Listener(std::chrono::seconds limit) : limit_(limit) {
    if (const char* text = std::getenv("VEXO_TEST_LIMIT_SECONDS"); text && std::atoi(text) > 0)
      limit_ = std::chrono::seconds(std::atoi(text));
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    adopt();
    std::lock_guard lock(state().mutex);
    state().test = std::string(info.test_suite_name()) + "." + info.name();
    state().started = std::chrono::steady_clock::now();
    state().limit = limit_;
    state().waits.clear();
    if (!state().watchdogStarted) {
      state().watchdogStarted = true;
      std::thread(watch).detach();
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(state().mutex);
      state().test.clear();
    }
    endDescendants();
  }

 private:
  std::chrono::seconds limit_;
};

// For a test program's static initialisation (gtest keeps the listener for the whole run).
inline bool installListener(std::chrono::seconds limit) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(limit));
  return true;
}

}  // namespace reaper
