#include "ctl/UdevHelper.h"

#include "ctl/ControlClient.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kForwardedProperties[] = {
    "ACTION", "ID_TYPE", "ID_BUS", "DEVNAME", "ID_MODEL", "ID_VENDOR", "ID_SERIAL", "ID_CDROM", "ID_DRIVE_FLOPPY",
};

}  // namespace

std::string getEnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

int runUdevHelper() {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const char* name : kForwardedProperties) document[name] = getEnvText(name);
  // A byte that is no UTF-8 becomes U+FFFD rather than failing the event: the device is
  // still decided.
  const std::string text = document.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto request = newControlRequest(kDeviceEventRequest);
  if (text.size() >= sizeof request->payload.deviceEvent.json) {
    std::fprintf(stderr,
                 "udev_helper: the device properties take %zu bytes, more than the %zu one "
                 "request carries\n",
                 text.size() + 1, sizeof request->payload.deviceEvent.json);
    return 1;
  }
  std::memcpy(request->payload.deviceEvent.json, text.c_str(), text.size() + 1);
  const ControlMessage& reply = exchangeControlMessage(*request, true);
  std::printf("Udev result: %d\n", reply.payload.deviceEvent.result);
  return 0;
}
