// Threads of the daemon's worker held still while a test sets a scene: the final actions' threads
// stopped while detections queue up, so that what the test looks at does not hang on timing.
#pragma once

#include "e2e/support/E2eSupport.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace e2e {

// The threads of `pid` whose name begins with `prefix`.
inline std::vector<pid_t> threadsNamed(pid_t pid, const std::string& prefix) {
  std::vector<pid_t> named;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return named;
  while (const dirent* entry = readdir(folder)) {
    const pid_t tid = std::atoi(entry->d_name);
    if (tid > 0 && readWholeFile(tasks + "/" + entry->d_name + "/comm").rfind(prefix, 0) == 0) named.push_back(tid);
  }
  closedir(folder);
  return named;
}

// Threads of a process stopped one by one (the others run on): each is seized and interrupted by
// ptrace, and goes on when detached. Detached by the destructor, and by the kernel when this
// process ends.
class StoppedThreads {
 public:
  // Stops the `count` threads of `pid` whose name begins with `prefix`, once that many run; false
  // when they could not all be stopped within the bounds.
  bool stop(pid_t pid, const std::string& prefix, size_t count) {
    std::vector<pid_t> named;
    if (!waitFor([&] { return (named = threadsNamed(pid, prefix)).size() == count; })) return false;
    for (const pid_t tid : named) {
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 || ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
        return false;
      int status = 0;
      if (!waitFor([&] { return waitpid(tid, &status, __WALL | WNOHANG) == tid; })) return false;
      stopped_.push_back(tid);
    }
    return true;
  }
  void resume() {
    for (const pid_t tid : stopped_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    stopped_.clear();
  }
  ~StoppedThreads() { resume(); }

 private:
  std::vector<pid_t> stopped_;
};

}  // namespace e2e
