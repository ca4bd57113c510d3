// Feeds arbitrary bytes to device control's readers: the rule and trusted-device documents
// (the management server writes them) and the udev property document of a device event.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "protection/DeviceEventHandler.h"
#include "protection/DeviceRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string rules = input.substr(0, split);
  const std::string trusted = split == std::string::npos ? std::string() : input.substr(split + 1);
  for (DeviceClass deviceClass : {kUsbDisk, kOpticalDrive, kPortableDevice, kNetUsbDevice}) {
    const DeviceDecision decision = decideDeviceAccessFromDocuments(
        rules, trusted, L"USB\\VID_1&PID_2&17", L"Acme Flash Drive [/dev/sdb]", deviceClass, kUsbBus);
    (void)decision;
  }

  // Every device is blocked, under a device directory that does not exist: nothing is removed.
  DeviceEventEnvironment environment;
  environment.decide = [](const std::wstring&, const std::wstring&, DeviceClass, BusType) { return 1; };
  environment.deviceDirectory = "/nonexistent-fuzz-device-directory/";
  environment.sysfsRoot = "/nonexistent-fuzz-sysfs";
  static auto request = std::make_unique<ControlMessage>();
  static auto reply = std::make_unique<ControlMessage>();
  std::memset(request.get(), 0, sizeof *request);
  request->type = kDeviceEventRequest;
  std::memcpy(request->payload.deviceEvent.json, input.data(),
              std::min(input.size(), sizeof request->payload.deviceEvent.json));
  handleDeviceEvent(*request, *reply, environment);
  if (reply->type != kDeviceEventReply || reply->payload.deviceEvent.result != 1) __builtin_trap();
  return 0;
}
