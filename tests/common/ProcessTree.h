#pragma once

// Processes a test forks itself to signal and watch: a small tree in a session of its own, a
// program in a process group of its own, and whether a process still runs.
#include "common/ProcessStat.h"
#include "common/ProgramTools.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Running as `kill -0` and the shell see it: false once the process has ended or is a zombie.
inline bool processRunning(pid_t pid) {
  ProcessStat stat;
  return readProcessStat(pid, &stat) && stat.state != 'Z';
}

// Polls until the process has ended or is a zombie (either way the signal arrived); false when
// it still runs after `limit`.
inline bool endsSoon(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  constexpr std::chrono::milliseconds kStep(10);
  for (std::chrono::milliseconds waited(0); waited < limit && processRunning(pid); waited += kStep)
    std::this_thread::sleep_for(kStep);
  return !processRunning(pid);
}

// P in a session of its own, with children A (which has a child A1) and B, all waiting. The
// children are forks of this program, so they only make async-signal-safe calls; each reports
// its pid through a pipe, so every member exists once the constructor returns.
class ProcessTree {
 public:
  ProcessTree() {
    int fds[2];
    if (pipe(fds) != 0) return;
    p_ = fork();
    if (p_ == 0) {
      close(fds[0]);
      setsid();
      const pid_t a = fork();
      if (a == 0) {
        const pid_t a1 = fork();
        if (a1 == 0)
          for (;;) pause();
        report(fds[1], 'x', a1);
        for (;;) pause();
      }
      report(fds[1], 'a', a);
      const pid_t b = fork();
      if (b == 0)
        for (;;) pause();
      report(fds[1], 'b', b);
      for (;;) pause();
    }
    close(fds[1]);
    for (int i = 0; i < 3; ++i) {
      char record[8];
      if (read(fds[0], record, sizeof record) != sizeof record) break;
      int32_t pid = 0;
      std::memcpy(&pid, record + 4, sizeof pid);
      (record[0] == 'a' ? a_ : record[0] == 'b' ? b_ : a1_) = pid;
    }
    close(fds[0]);
  }
  ~ProcessTree() {
    if (p_ <= 0) return;
    ::kill(-p_, SIGKILL);
    waitpid(p_, nullptr, 0);
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  bool ready() const { return p_ > 0 && a_ > 0 && b_ > 0 && a1_ > 0; }
  pid_t p() const { return p_; }
  pid_t a() const { return a_; }
  pid_t a1() const { return a1_; }
  pid_t b() const { return b_; }

 private:
  static void report(int fd, char role, pid_t pid) {
    char record[8] = {role};
    const int32_t value = pid;
    std::memcpy(record + 4, &value, sizeof value);
    (void)!write(fd, record, sizeof record);
  }

  pid_t p_ = -1, a_ = -1, b_ = -1, a1_ = -1;
};

// A program started in a process group of its own; the caller ends it with endChild.
inline pid_t spawnInOwnGroup(const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execArguments(arguments);
  }
  return pid;
}

inline void endChild(pid_t pid) {
  if (pid <= 0) return;  // a failed fork: kill(-1) would signal every process this user may signal
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
