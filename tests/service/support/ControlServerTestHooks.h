// Test hook of the control server (service/ControlServer.cpp), kept out of the daemon's header
// so that no production file can reach it.
#pragma once

#include <chrono>

// The interval within which a line a peer causes (refusal, invalid or malformed record) is
// written once; 0 writes every one. The daemon keeps the one second it starts with.
void setControlLogIntervalForTesting(std::chrono::steady_clock::duration interval);
