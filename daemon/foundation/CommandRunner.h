#pragma once

#include <functional>
#include <string>
#include <vector>

// Every program started here gets no descriptor of the daemon's above standard error.

// Runs a program directly (found on PATH, never through a shell) and returns its standard
// output as lines. Its standard error goes to /dev/null so that nothing a tool complains about
// ends up among the daemon's log lines. Lines follow the rule of the shell-based runner:
// each read of at most 1023 bytes is one entry, cut at its first CR or LF.
// When the pipe or the child cannot be made, "Failed to run " and the command go to standard
// output and the list is empty. The program's exit status is not examined.
std::vector<std::string> runProgramLines(const std::vector<std::string>& argv);

// Runs a program (by its path, never through a shell) with the daemon's standard input, output
// and error, and waits for its end: its wait status, or -1 when it could not be started.
int runProgramWaiting(const std::vector<std::string>& argv);

// A replacement for runProgramLines, for tests that feed captured command output.
using ProgramRunner = std::function<std::vector<std::string>(const std::vector<std::string>& argv)>;

// Installs a replacement runner; an empty function restores the real one.
void setProgramRunner(ProgramRunner runner);
