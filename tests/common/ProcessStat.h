#pragma once

// What a test reads of other processes from /proc.
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// What /proc/<pid>/stat says of a process: its name, state letter and parent.
struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = -1;
};

// False when the process is gone (or its line can't be read).
inline bool readProcessStat(pid_t pid, ProcessStat* stat) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The name may hold anything, parentheses too: it ends at the last one.
  const size_t open = text.find('('), close = text.rfind(')');
  int parent = -1;
  if (open == std::string::npos || close == std::string::npos || close < open ||
      std::sscanf(text.c_str() + close + 1, " %c %d", &stat->state, &parent) != 2)
    return false;
  stat->name = text.substr(open + 1, close - open - 1);
  stat->parent = parent;
  return true;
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
