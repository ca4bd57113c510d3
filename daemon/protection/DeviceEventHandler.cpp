#include "protection/DeviceEventHandler.h"

#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "settings/ReportDatabase.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

// The udev properties the control client forwards; a missing one is empty.
struct UdevProperties {
  std::string action;
  std::string type;
  std::string bus;
  std::string deviceNode;
  std::string model;
  std::string vendor;
  std::string serial;
  std::string cdrom;
  std::string floppy;
};

// A text without its terminator inside the record is as unreadable as one that is no JSON:
// both read as an object without members.
UdevProperties readProperties(const DeviceEventPayload& payload) {
  UdevProperties properties;
  const char* text = payload.json;
  const auto* end = static_cast<const char*>(std::memchr(text, '\0', sizeof payload.json));
  if (end == nullptr) return properties;
  const Json document = Json::parse(text, end, nullptr, false);
  if (!document.is_object()) return properties;
  properties.action = stringMember(document, "ACTION");
  properties.type = stringMember(document, "ID_TYPE");
  properties.bus = stringMember(document, "ID_BUS");
  properties.deviceNode = stringMember(document, "DEVNAME");
  properties.model = stringMember(document, "ID_MODEL");
  properties.vendor = stringMember(document, "ID_VENDOR");
  properties.serial = stringMember(document, "ID_SERIAL");
  properties.cdrom = stringMember(document, "ID_CDROM");
  properties.floppy = stringMember(document, "ID_DRIVE_FLOPPY");
  return properties;
}

std::wstring displayName(const UdevProperties& properties) {
  std::string name = properties.vendor;
  if (!name.empty()) name += ' ';
  name += properties.model + " [" + properties.deviceNode + "]";
  for (char& c : name)
    if (c == '_') c = ' ';
  return fromUtf8(name);
}

BusType busTypeOf(const std::string& bus) {
  if (bus == "pci") return kPciBus;
  if (bus == "usb") return kUsbBus;
  return kOtherBus;
}

// The class of a storage device udev describes, 0 when it is none of those device control
// decides. A later test that holds wins; the ID takes the default of the first that holds.
DeviceClass classify(const UdevProperties& properties, std::wstring& deviceId) {
  struct Test {
    bool holds;
    DeviceClass deviceClass;
    const wchar_t* defaultId;
  } const tests[] = {
      {properties.type == "disk" && properties.bus == "usb", kUsbDisk, L"USB_Disk"},
      {properties.floppy == "1", kFloppyDrive, L"Floppy_Disk"},
      {properties.cdrom == "1" || properties.type == "cd", kOpticalDrive, L"Optical_Drive"},
  };
  DeviceClass deviceClass = 0;
  for (const Test& test : tests) {
    if (!test.holds) continue;
    deviceClass = test.deviceClass;
    if (deviceId.empty()) deviceId = test.defaultId;
  }
  return deviceClass;
}

// The node named by the event is removed only when it is what udev names: a block device
// under the device directory. Any other path (a file, a link, a path that climbs out) stays.
bool isUnderDirectory(const std::string& path, const std::string& directory) {
  if (path.compare(0, directory.size(), directory) != 0) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool isFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool writeZero(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool written = write(fd, "0", 1) == 1;
  return close(fd) == 0 && written;
}

// The "authorized" attribute of the USB device that the block node with this device number
// belongs to, under the sysfs root; empty when it belongs to none.
std::string usbAuthorizationPath(const std::string& sysfsRoot, unsigned major, unsigned minor) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(sysfsRoot, error);
  if (error) return {};
  const std::filesystem::path device = std::filesystem::canonical(
      sysfsRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), error);
  if (error) return {};
  const std::string rootText = root.string();
  std::string path = device.string();
  if (path.compare(0, rootText.size() + 1, rootText + "/") != 0) return {};
  // The block device's own entry lies below its USB interface and device; the first entry
  // upwards that is a USB device is the one to cut off (a hub above it stays).
  while (path.size() > rootText.size()) {
    if (isFile(path + "/authorized") && isFile(path + "/idVendor")) return path + "/authorized";
    path.erase(path.rfind('/'));
  }
  return {};
}

// Removing the node alone only hides the device: the kernel keeps it, and any program that
// makes a node of its own reaches it. A USB device is cut off through its "authorized"
// attribute as well.
void takeAwayNode(const std::string& node, const DeviceEventEnvironment& environment) {
  struct stat st;
  if (!isUnderDirectory(node, environment.deviceDirectory) || lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    logLine("ERROR", "Not a block device under %s, not removed [%s]\n", environment.deviceDirectory.c_str(),
            node.c_str());
    return;
  }
  const std::string authorized = usbAuthorizationPath(environment.sysfsRoot, major(st.st_rdev), minor(st.st_rdev));
  if (!authorized.empty()) {
    if (writeZero(authorized))
      logLine("INFO ", "USB device cut off [%s]\n", authorized.c_str());
    else
      logLine("ERROR", "USB device not cut off [%s]\n", authorized.c_str());
  }
  (void)unlink(node.c_str());
  logLine("INFO ", "Unlink [%s]\n", node.c_str());
}

}  // namespace

DeviceEventEnvironment defaultDeviceEventEnvironment() {
  DeviceEventEnvironment environment;
  environment.decide = [](const std::wstring& deviceId, const std::wstring& deviceName, DeviceClass deviceClass,
                          BusType busType) { return decideDeviceAccess(deviceId, deviceName, deviceClass, busType); };
  environment.reports = ReportDatabase::instance();
  return environment;
}

void handleDeviceEvent(const ControlMessage& request, ControlMessage& reply) {
  static const DeviceEventEnvironment environment = defaultDeviceEventEnvironment();
  handleDeviceEvent(request, reply, environment);
}

void handleDeviceEvent(const ControlMessage& request, ControlMessage& reply,
                       const DeviceEventEnvironment& environment) {
  const UdevProperties properties = readProperties(request.payload.deviceEvent);
  if ((properties.action == "add" || properties.action == "change") && !properties.deviceNode.empty()) {
    std::wstring deviceId = fromUtf8(properties.serial);
    const std::wstring deviceName = displayName(properties);
    const BusType busType = busTypeOf(properties.bus);
    const DeviceClass deviceClass = classify(properties, deviceId);
    if (deviceClass != 0) {
      const DeviceDecision decision = environment.decide(deviceId, deviceName, deviceClass, busType);
      logLine("INFO ",
              "New device, Type: %d, busType: %d, id: [%s], name: [%s], "
              "decision: %d, name: [%s]\n",
              deviceClass, busType, toUtf8(deviceId).c_str(), toUtf8(deviceName).c_str(), decision,
              properties.deviceNode.c_str());
      // Only the low byte counts: 259 allows.
      const bool allowed = (decision & 0xFF) == kDeviceAllowed;
      if (environment.reports != nullptr)
        environment.reports->reportDeviceEvent(deviceId, deviceName, deviceClass, busType, allowed, std::time(nullptr));
      if (!allowed) takeAwayNode(properties.deviceNode, environment);
    }
  }
  std::memset(&reply, 0, sizeof reply);
  reply.type = kDeviceEventReply;
  reply.payload.deviceEvent.result = 1;
}
