#pragma once

// The monitor benchmarks' common ground: sleeping children that fill the process table, a
// reference command run with its output thrown away, and the median wall and CPU time of a
// piece of work.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

struct Figures {
  double wallMs;
  double cpuMs;
};

inline double cpuMsOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// `cpuWho` is RUSAGE_SELF for work done here, RUSAGE_CHILDREN for a command run per round.
inline Figures median(int runs, int cpuWho, const std::function<void()>& work) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpuBefore = cpuMsOf(cpuWho);
    const auto begin = std::chrono::steady_clock::now();
    work();
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    cpus.push_back(cpuMsOf(cpuWho) - cpuBefore);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

// Runs a command found on PATH with its output going to /dev/null and waits for it;
// `argv` ends with a null pointer.
inline void runQuietly(char* const argv[]) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[0], argv);
    _exit(127);
  }
  waitpid(child, nullptr, 0);
}

// `count` children that sleep for an hour; the caller lets them reach their exec.
inline std::vector<pid_t> startSleepers(int count) {
  std::vector<pid_t> sleepers;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  return sleepers;
}

inline void endSleepers(const std::vector<pid_t>& sleepers) {
  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
}

}  // namespace bench
