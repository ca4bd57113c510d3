// Test hooks of the log and trace functions (foundation/Log.cpp), kept out of the daemon's
// header so that no production file can reach them.
#pragma once

#include <cstdint>

// Replaces the gate's time source (whole seconds since the epoch); nullptr restores time().
using TraceClock = int64_t (*)();
void setTraceClockForTesting(TraceClock clock);

// Returns the gate to its start state: trace off, no previous call.
void resetTraceGateForTesting();

// Puts the appendCcLog file under another directory (must end in '/'; "" restores the root
// directory) and forgets the open file, so the next call opens a new one.
void setCcLogDirectoryForTesting(const char* directory);
