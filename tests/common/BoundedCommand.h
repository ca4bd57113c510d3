#pragma once

#include <cstdlib>
#include <string>

// The shell command run under a bound of its own: past `seconds` it is ended (SIGTERM, then
// SIGKILL 10 s later) and its status is 124, so a tool that hangs fails the test that ran it
// instead of holding it until the test runner's limit. Generous: only a hang ever reaches it.
inline std::string boundedCommand(const std::string& command, int seconds = 300) {
  std::string quoted;
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "timeout -k 10 " + std::to_string(seconds) + " sh -c '" + quoted + "'";
}

// std::system's status for the command run under boundedCommand's bound.
inline int runBounded(const std::string& command, int seconds = 300) {
  return std::system(boundedCommand(command, seconds).c_str());
}
