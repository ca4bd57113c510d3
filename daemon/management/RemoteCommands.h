// Commands the management server sends besides settings and updates: start a scan, restart or
// power off the machine, switch device control and the on-access guard off for a while, delete
// the detected files of a disinfection job, write a file onto the machine; and three packet types
// answered with fixed values.
#pragma once

#include "management/ManagementPacket.h"
#include "service/FinalAction.h"

#include <cstdint>
#include <functional>

// The steps these commands hand off, replaceable by tests; empty members take the system's own.
struct RemoteCommandHooks {
  // Starts a scan task of the service core: (scan type, task id, origin code) -> started.
  std::function<bool(std::int32_t type, std::int32_t taskId, std::int32_t origin)> startScan;
  // The power command: its delay, the flush of the file systems' buffers, and the kernel's
  // reboot call with its command (restart or power off), which returns only on failure.
  int powerDelayMilliseconds = 20000;
  std::function<void()> sync;
  std::function<int(int command)> reboot;
  // What the disinfection job's deletions use.
  std::function<FinalActionServices()> finalActionServices;
};
RemoteCommandHooks& remoteCommandHooks();

// Shutdown types of the power command.
constexpr std::int32_t kShutdownRestart = 1;
constexpr std::int32_t kShutdownPowerOff = 2;

// Starts the detached thread "sleepPowerCommand" that runs runPowerCommand(type).
void startPowerCommand(std::int32_t type);
// Waits out the delay, then flushes the file systems and restarts (1) or powers off (2) the
// machine; any other type does nothing.
void runPowerCommand(std::int32_t type);

int handleStartScanPacket(SSL* tls, ManagementPacketHeader header);         // 5014
int handlePowerCommandPacket(SSL* tls, ManagementPacketHeader header);      // 5045
int handleTemporaryDisablePacket(SSL* tls, ManagementPacketHeader header);  // 5070
int handleDisinfectionJobPacket(SSL* tls, ManagementPacketHeader header);   // 5090
int handlePacket5033(SSL* tls, ManagementPacketHeader header);
int handlePacket5043(SSL* tls, ManagementPacketHeader header);  // 5043 and 5064
int handlePacket5051(SSL* tls, ManagementPacketHeader header);

#pragma pack(push, 1)
struct PutFileDescriptor {
  char unused1[4];
  std::uint32_t contentLength;
  char unused2[512];
  std::uint16_t path[256];  // UTF-16LE, ending at its first zero unit or at the end of the field
};
#pragma pack(pop)
static_assert(sizeof(PutFileDescriptor) == 1032);
static_assert(offsetof(PutFileDescriptor, contentLength) == 4);
static_assert(offsetof(PutFileDescriptor, path) == 520);

// The target of a put, as UTF-8 of at most 511 bytes, cut after the last whole character that
// fits; a unit that is no character (a lone surrogate) ends the text.
std::string putFileTarget(const PutFileDescriptor& descriptor);

// 5020: the content goes to a new file beside the target, which replaces the target only once
// the content is whole; a cut transfer leaves the target as it was.
int handlePutFilePacket(SSL* tls, ManagementPacketHeader header);
