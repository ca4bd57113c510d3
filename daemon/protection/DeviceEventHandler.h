// Device control's udev side: a device event forwarded by the control client (request 16) is
// classified, decided, recorded in the report database and, when blocked, its node is taken
// away. The answer is always reply 17 with result 1.
#pragma once

#include "protection/DeviceRules.h"
#include "shared/ControlMessage.h"

#include <functional>
#include <string>

class ReportDatabase;

struct DeviceEventEnvironment {
  std::function<DeviceDecision(const std::wstring& deviceId, const std::wstring& deviceName, DeviceClass deviceClass,
                               BusType busType)>
      decide;
  ReportDatabase* reports = nullptr;
  // Only block nodes under this directory are ever removed.
  std::string deviceDirectory = "/dev/";
  // Where the USB device of a block node is found, to cut it off.
  std::string sysfsRoot = "/sys";
};

// The daemon's environment: decideDeviceAccess over the process-wide settings, the
// process-wide report database, "/dev/" and "/sys".
DeviceEventEnvironment defaultDeviceEventEnvironment();

void handleDeviceEvent(const ControlMessage& request, ControlMessage& reply);
void handleDeviceEvent(const ControlMessage& request, ControlMessage& reply, const DeviceEventEnvironment& environment);
