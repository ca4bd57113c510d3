// Process entry of the daemon: the supervisor that keeps one worker alive, and the service body
// that the worker (or "-r") runs.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

// Seconds since the epoch when the supervisor (or the foreground process) started; a worker
// inherits it, so the service uptime counts across worker restarts.
extern std::time_t processStartTime;

// Set when the service body starts, cleared on its unrecoverable accept error.
extern std::atomic<bool> serviceRunning;

// The whole program: "-v", "-r" or supervisor mode. Returns the exit status.
int runDaemon(int argc, char** argv);

// Starts every subsystem, creates the control socket and serves it. Returns 0 after the
// teardown that follows an unrecoverable accept error; ends the process with status 1 when the
// control socket cannot be set up.
int runService();

// The value of an environment variable, empty when it is not set.
std::string getEnvironmentText(const char* name);

// The pause before the next fork after a worker lived `lived` seconds, given the previous
// pause: at least 1 s between forks; a worker that dies soon after its start, before it served
// (its control socket ready), doubles the pause up to the cap; one that served or ran for a
// while resets it.
unsigned nextRestartDelay(unsigned previousDelay, std::time_t lived, bool served = false);
