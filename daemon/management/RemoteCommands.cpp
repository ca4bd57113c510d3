#include "management/RemoteCommands.h"

#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/ThreadName.h"
#include "management/RemoteConfiguration.h"
#include "management/SystemDetails.h"
#include "transfer/ExactTransfer.h"
#include "settings/SettingsDatabase.h"
#include "service/ScanKinds.h"
#include "service/ScanTask.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include <linux/reboot.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

// Reads a body the handler has no use for and drops it, piece by piece, so nothing of it is
// held whole; false when it is refused or comes up short, which leaves the stream out of step.
bool dropBody(SSL* tls, std::int64_t length) {
  const BodyRead read = receiveBodyToFile(tls, length, -1, kMaxBodyInMemory);
  return read == BodyRead::Unwritten || read == BodyRead::Complete;
}

}  // namespace

RemoteCommandHooks& remoteCommandHooks() {
  static RemoteCommandHooks hooks;
  return hooks;
}

int handleStartScanPacket(SSL* tls, ManagementPacketHeader) {
  std::int32_t request[2];
  if (sslReceiveExactly(tls, request, sizeof request, kBodyIdleSeconds) != sizeof request) return 1;
  const std::int32_t taskId = request[0];
  const std::int32_t scanType = request[1];
  if (scanType != 0 && scanType != 1) {
    std::fprintf(stderr, "%s | INFO  | Scan type not supported: task id = %d, scan type = %d\n", logTimestamp(), taskId,
                 scanType);
    return 1;
  }
  // Scan type 0 walks the whole file system (task type 2), scan type 1 the home folders (1).
  const std::int32_t type = scanType == 0 ? kScanTypeWholeSystem : kScanTypeHomeFolders;
  const std::int32_t origin = scanType == 0 ? kOriginManagementFullScan : kOriginManagementHomeScan;
  const RemoteCommandHooks& hooks = remoteCommandHooks();
  const bool started =
      hooks.startScan ? hooks.startScan(type, taskId, origin) : startScanTask(type, taskId, origin, nullptr);
  if (started)
    std::fprintf(stderr, "%s | INFO  | Scan started, taskid: %d\n", logTimestamp(), taskId);
  else
    std::fprintf(stderr, "%s | INFO  | Failed to start scan, taskid: %d\n", logTimestamp(), taskId);
  return 0;
}

namespace {

// Runs with the hooks as they were when the command came: a test that puts its own back
// meanwhile never lets a waiting command reach the real reboot call.
void runPowerCommandWith(std::int32_t type, const RemoteCommandHooks& hooks) {
  std::this_thread::sleep_for(std::chrono::milliseconds(hooks.powerDelayMilliseconds));
  if (type != kShutdownRestart && type != kShutdownPowerOff) return;
  // The reboot call does not write back dirty buffers: without this, open databases and
  // recently written files would lose their last changes.
  if (hooks.sync)
    hooks.sync();
  else
    ::sync();
  const int command = type == kShutdownRestart ? LINUX_REBOOT_CMD_RESTART : LINUX_REBOOT_CMD_POWER_OFF;
  const int result = hooks.reboot ? hooks.reboot(command) : ::reboot(command);
  if (result != 0) {
    if (type == kShutdownRestart)
      std::fprintf(stderr, "%s | ERROR | Task Manager :: Couldnt Restart the system !\n", logTimestamp());
    else
      std::fprintf(stderr, "%s | ERROR | Task Manager :: Couldnt Power OFF the system !\n", logTimestamp());
  }
}

}  // namespace

void runPowerCommand(std::int32_t type) { runPowerCommandWith(type, remoteCommandHooks()); }

void startPowerCommand(std::int32_t type) {
  try {
    std::thread power(runPowerCommandWith, type, remoteCommandHooks());
    setThreadName(power.native_handle(), "sleepPowerCommand");
    power.detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "%s | ERROR | Could not start the power command\n", logTimestamp());
  }
}

int handlePowerCommandPacket(SSL* tls, ManagementPacketHeader header) {
  nlohmann::json request = nlohmann::json::object();
  if (!receiveJsonBody(tls, header.length, &request)) return 1;
  const std::int32_t type = int32Member(request, "shutdownType");
  if (type == kShutdownRestart || type == kShutdownPowerOff) startPowerCommand(type);
  sendByteReply(tls, 5046, type == 0 || type == 3 ? 1 : 0);
  return 0;
}

namespace {

// Switches a module off until the finish time, when its switch is on, not locked, and the
// request asks for it; the service timer switches it on again once that time has passed.
void disableUntil(const nlohmann::json& request, const char* flag, const char* key, const char* finishKey,
                  std::int32_t finishTime) {
  SettingsDatabase& settings = *SettingsDatabase::instance();
  if (isKeyLocked(key) || int32Member(request, flag) != 1 || settings.getInt(key, 0) != 1) return;
  settings.setInt(finishKey, finishTime, true);
  settings.setInt(key, 0, true);
}

}  // namespace

int handleTemporaryDisablePacket(SSL* tls, ManagementPacketHeader header) {
  nlohmann::json request = nlohmann::json::object();
  if (!receiveJsonBody(tls, header.length, &request)) return 1;
  const std::int32_t duration = int32Member(request, "duration");
  // Finish times are stored in 32 bits, as the timer reads them: a duration past that range
  // ends at the last time they hold rather than wrapping into the past.
  const long long until = static_cast<long long>(std::time(nullptr)) + 60LL * duration;
  const std::int32_t finishTime =
      duration <= 0 ? duration
                    : static_cast<std::int32_t>(std::min<long long>(until, std::numeric_limits<std::int32_t>::max()));
  disableUntil(request, "DC_temporaryDisable", "DC.Active", "private.DC_finishTime", finishTime);
  disableUntil(request, "SG_temporaryDisable", "SG.Active", "private.SG_finishTime", finishTime);
  return handleSystemDetailsPacket(tls, header);
}

int handlePacket5033(SSL* tls, ManagementPacketHeader) {
  if (!dropBody(tls, 8196)) return 1;
  sendInt32Reply(tls, 5034, 2);
  return 0;
}

int handlePacket5043(SSL* tls, ManagementPacketHeader header) {
  if (!dropBody(tls, header.length)) return 1;
  sendByteReply(tls, 5044, 1);
  return 0;
}

int handlePacket5051(SSL* tls, ManagementPacketHeader header) {
  if (!dropBody(tls, header.length)) return 1;
  sendInt32Reply(tls, 5052, 1);
  return 0;
}
