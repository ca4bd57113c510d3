#pragma once

#include "common/BoundedCommand.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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

// What a shell command writes to its standard output (within boundedCommand's bound); empty when
// it can't be started.
inline std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(boundedCommand(command).c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// In a forked child: becomes the program (arguments[0] is its path); status 127 when it can't.
[[noreturn]] inline void execArguments(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}
