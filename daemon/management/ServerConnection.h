// The thread that keeps the management connection: connect, read packet headers, hand each
// packet to its handler, tear down and reconnect, for as long as the service runs.
#pragma once

#include "management/ManagementPacket.h"

#include <atomic>
#include <ctime>

// Handlers read their own body and send their own reply; 0 keeps the connection, anything else
// ends it.
using ManagementPacketHandler = int (*)(SSL* tls, ManagementPacketHeader header);

// The handler of a packet type, null for a type no handler takes.
ManagementPacketHandler findPacketHandler(std::int16_t type);

// Every wait of the connection in one place, so tests can shorten them.
struct ManagementTimings {
  int headerIdleSeconds = 60;
  int silenceSeconds = 390;
  int failedAttemptPauseMilliseconds = 5000;
  int packetPauseMilliseconds = 100;
  int idlePauseMilliseconds = 500;
  int connectSeconds = 30;
  std::time_t (*clock)(std::time_t*) = std::time;
};
ManagementTimings& managementTimings();

// 1 while the connection thread exists.
extern std::atomic<int> serverConnectionRunning;

// Starts the detached "server_connection" thread once; a second call only logs.
void startServerConnection();

// The thread's body; returns when the service's running flag is cleared.
void runServerConnection();
