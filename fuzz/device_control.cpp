// Feeds arbitrary bytes to device control's readers: the rule and trusted-device documents
// (the management server writes them) and the udev property document of a device event.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "protection/DeviceEventHandler.h"
#include "protection/DeviceRules.h"
#include "support/ScratchDirectory.h"

namespace {

// A machine of its own in the scratch folder: a device directory with the block node of one
// USB disk ("sdb", 240:0) and one without a USB device above it ("sdc", 240:1), and the sysfs
// tree that leads from the first to the USB device that cuts it off. Events name nodes as udev
// does ("/dev/sdb"); that prefix is moved into this device directory, so that a blocked event
// runs the real removal and cut-off and nothing outside the scratch folder can be touched.
// Where this process may not make block nodes, events only reach the refusals.
struct Machine {
  std::string dev;
  std::string sys;

  Machine() {
    namespace fs = std::filesystem;
    const std::string root = fuzzScratchDirectory();
    dev = root + "/dev/";
    sys = root + "/sys";
    const std::string device = sys + "/devices/pci0/usb1/1-1";
    fs::create_directories(dev);
    fs::create_directories(device + "/1-1:1.0/host0/block/sdb");
    std::ofstream(device + "/idVendor") << "abcd";
    std::ofstream(device + "/authorized") << "1";
    fs::create_directories(sys + "/dev/block");
    fs::create_symlink("../../devices/pci0/usb1/1-1/1-1:1.0/host0/block/sdb", sys + "/dev/block/240:0");
  }

  // A blocked event removes its node; each input finds them in place again.
  void restoreNodes() const {
    for (unsigned minor : {0u, 1u}) {
      const std::string node = dev + (minor == 0 ? "sdb" : "sdc");
      struct stat st;
      if (lstat(node.c_str(), &st) != 0) (void)mknod(node.c_str(), S_IFBLK | 0600, makedev(240, minor));
    }
  }

  // The event text with every "/dev/" moved into the scratch device directory, cut to fit.
  std::string relocated(const std::string& event, std::size_t room) const {
    std::string out;
    for (std::size_t at = 0; at < event.size() && out.size() < room;) {
      if (event.compare(at, 5, "/dev/") == 0) {
        out += dev;
        at += 5;
      } else {
        out += event[at++];
      }
    }
    out.resize(std::min(out.size(), room));
    return out;
  }
};

}  // namespace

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

  // Every device is blocked, and only nodes of the scratch device directory can go.
  static const Machine machine;
  machine.restoreNodes();
  DeviceEventEnvironment environment;
  environment.decide = [](const std::wstring&, const std::wstring&, DeviceClass, BusType) { return 1; };
  environment.deviceDirectory = machine.dev;
  environment.sysfsRoot = machine.sys;
  static auto request = std::make_unique<ControlMessage>();
  static auto reply = std::make_unique<ControlMessage>();
  std::memset(request.get(), 0, sizeof *request);
  request->type = kDeviceEventRequest;
  const std::string event = machine.relocated(input, sizeof request->payload.deviceEvent.json);
  std::memcpy(request->payload.deviceEvent.json, event.data(), event.size());
  handleDeviceEvent(*request, *reply, environment);
  if (reply->type != kDeviceEventReply || reply->payload.deviceEvent.result != 1) __builtin_trap();
  return 0;
}
