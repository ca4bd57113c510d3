#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <cstdlib>

// Small helpers of the tests that compare with outside programs or read back what was written.

// True when the named program is on PATH (an absolute path: when it is executable).
inline bool haveProgram(const std::string& name) {
  if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A whole file's bytes; empty when it can't be read.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
