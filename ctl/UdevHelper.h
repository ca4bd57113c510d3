// The udev_helper command: udev runs it for device events with the event's properties in the
// environment, and it forwards them to the daemon's device control.
#pragma once

#include <string>

// The variable's value, or the empty text when it is not set.
std::string getEnvText(const char* name);

// The result is the exit status: 0 once the daemon's answer is printed, 1 when the properties
// do not fit one request (connection failures end the process with 1 on their own).
int runUdevHelper();
