// The commands that scan a path and read the daemon's versions, signature count and status.
#pragma once

#include "shared/ControlMessage.h"

#include <cstdint>
#include <string>

void runScanCommand(const char* path, bool mailMode);
void showVersion();
void showBundleVersion();
void showSignatureCount();
void showStatus();

void printScanProgress(const ControlMessage& reply, bool mailMode);
void printDuration(std::int32_t seconds, const char* label);
void printConfigTimeStamp(std::int32_t seconds);

// The absolute path sent for a command-line argument run in the directory cwd; empty when the
// result does not fit the request's path field.
std::string resolveScanPath(const std::string& cwd, const char* argument);
