#pragma once

// What a test reads of other processes from /proc.
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// What /proc/<pid>/stat (or a thread's /proc/<pid>/task/<tid>/stat) says of a process: its name,
// state letter, parent and the clock ticks it has run, in user and kernel mode.
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = -1;
  long cpuTicks = 0;
};

// False when the process is gone (or its line can't be read).
inline bool readStatFile(const std::string& path, ProcessStat* stat) {
  std::ifstream file(path);
  std::string text;
  if (!std::getline(file, text)) return false;
  // The name may hold anything, parentheses too: it ends at the last one.
  const size_t open = text.find('('), close = text.rfind(')');
  int parent = -1;
  long user = 0, kernel = 0;
  if (open == std::string::npos || close == std::string::npos || close < open ||
      std::sscanf(text.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &stat->state, &parent,
                  &user, &kernel) != 4)
    return false;
  stat->name = text.substr(open + 1, close - open - 1);
  stat->parent = parent;
  stat->cpuTicks = user + kernel;
  return true;
}

inline bool readProcessStat(pid_t pid, ProcessStat* stat) {
  return readStatFile("/proc/" + std::to_string(pid) + "/stat", stat);
}

// The threads of a live process, by id.
inline std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = readdir(tasks))
    if (const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name)); tid > 0) threads.push_back(tid);
  closedir(tasks);
  return threads;
}

// The live processes whose parent is `parent`.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    ProcessStat stat;
    if (pid > 0 && readProcessStat(pid, &stat) && stat.parent == parent) children.push_back(pid);
  }
  closedir(proc);
  return children;
}
