#pragma once

#include "monitors/ProcessRecord.h"

#include <string>

// Killing processes on the EDR server's order. Every signal goes through one gate: never a pid
// of 2 or less (0 and negatives would address process groups), never the daemon itself or a
// member of its process group, never a protected system executable, and never a process other
// than the one the caller named: a record's start time and executable must still match the
// running process, checked while a pidfd pins it, so a pid reused since the record was read is
// left alone.

// True when the path is exactly one of the protected process paths (trusted directory + system
// process name); the process monitor is made first so that the list is complete.
bool isProtectedSystemProcess(const std::string& exePath);

// Kills every process holding a descriptor on exactly this path, apart from those the gate
// refuses. True when at least one process was signalled.
bool killProcessesUsingFile(const std::string& path);

// Kills the first process of the monitor's (refreshed) list that runs exactly this executable.
// True when it was signalled.
bool killProcessesByExecutable(const std::string& exePath);
