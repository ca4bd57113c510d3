/*
 * Sends device event documents through handleDeviceEvent and checks each effect: what the decision
 * callback was asked, what was logged to stderr, which report was stored and which files changed.
 * The fixture points the handler at a device directory and a sysfs tree below a temporary root,
 * and its callback records its arguments and returns decision_. Tests set decision_ before they
 * call handle(), which checks the reply and gives back the log lines. Tests that need real block
 * nodes are skipped where the process may not create them.
 */
#include "protection/DeviceEventHandler.h"

#include "service/support/ServiceDatabases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The arguments of one call to the decision callback, also used as the expected values in the case
// table.
struct Decided {
  std::wstring id;
  std::wstring name;
  DeviceClass deviceClass = 0;
  BusType bus = 0;
};

// The document is copied with its closing zero and no length check, so it must fit the payload's
// json array.
std::unique_ptr<ControlMessage> eventRequest(const std::string& document) {
  auto request = std::make_unique<ControlMessage>();
  request->type = kDeviceEventRequest;
  std::memcpy(request->payload.deviceEvent.json, document.c_str(), document.size() + 1);
  return request;
}

// The text after the log line's time stamp, one entry per line.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line; an unfinished rest is left out.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    // Cuts at the first bar only, so "<time> | INFO  | Unlink [x]" becomes "INFO  | Unlink [x]"
    // with its level kept.
    const std::size_t bar = line.find(" | ");
    lines.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
  }
  return lines;
}

// Reads just the first line, which is enough for the one-character authorized files; a missing
// file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

class DeviceEventHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.decide = [this](const std::wstring& id, const std::wstring& name, DeviceClass deviceClass,
                                 BusType bus) {
      decided_.push_back(Decided{id, name, deviceClass, bus});
      return decision_;
    };
    environment_.reports = &databases_.reports();
    // The closing slash matters: the tests append node names directly, and the refusal message is
    // expected to show the directory in this form.
    environment_.deviceDirectory = databases_.root() + "/dev/";
    environment_.sysfsRoot = databases_.root() + "/sys";
    fs::create_directories(environment_.deviceDirectory);
    fs::create_directories(environment_.sysfsRoot);
  }

  // Handles one event; the log it wrote comes back without time stamps.
  std::vector<std::string> handle(const ControlMessage& request) {
    auto reply = std::make_unique<ControlMessage>();
    // Fills the reply with a pattern that is neither zero nor a valid answer, so the checks below
    // pass only if the handler itself sets the type, the result and the empty text.
    std::memset(reply.get(), 0xAB, sizeof *reply);
    // Capturing has to begin before the call and end right after it, so that the text holds the
    // log of this one event.
    testing::internal::CaptureStderr();
    handleDeviceEvent(request, *reply, environment_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply->type, kDeviceEventReply);
    EXPECT_EQ(reply->payload.deviceEvent.result, 1);
    EXPECT_EQ(reply->payload.deviceEvent.json[0], '\0');
    return logLines(log);
  }

  std::vector<ReportRecord> deviceReports() {
    std::vector<ReportRecord> found;
    for (ReportRecord& record : databases_.reports().listAllReports())
      if (record.type == 5 && record.subType == 2) found.push_back(record);
    // Sorted by id so that back() can stand for the report added last.
    std::sort(found.begin(), found.end(), [](const ReportRecord& a, const ReportRecord& b) { return a.id < b.id; });
    return found;
  }

  // A block node, or nothing when this process may not make one.
  bool makeBlockNode(const std::string& path, unsigned minor) {
    fs::create_directories(fs::path(path).parent_path());
    // Major 240 together with the minor gives the name looked up below sysfs: minor 7 belongs to
    // dev/block/240:7.
    return mknod(path.c_str(), S_IFBLK | 0600, makedev(240, minor)) == 0;
  }

  // Declared before environment_, which keeps a pointer to the reports in here, and therefore
  // destroyed after it.
  ServiceDatabases databases_;
  DeviceEventEnvironment environment_;
  std::vector<Decided> decided_;
  DeviceDecision decision_ = kDeviceAllowed;
};

TEST_F(DeviceEventHandlerTest, EventsAreClassifiedNamedAndReported) {
  struct Case {
    const char* name;
    // The expected names show how the parts are joined: a vendor brings its own space, then come
    // the model and " [node]". A vendor without a model thus gives two spaces, as in "Opti
    // [/dev/sr2]", and with neither one the name begins with a space.
    std::string document;
    // Empty when the event must be ignored: no decision asked for, nothing logged and no report.
    std::optional<Decided> decided;
  } cases[] = {
      {"removal", R"({"ACTION": "remove", "ID_TYPE": "disk", "ID_BUS": "usb",
                        "DEVNAME": "/dev/sdb"})",
       std::nullopt},
      {"no DEVNAME", R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": ""})", std::nullopt},
      {"not JSON", "ACTION=add", std::nullopt},
      {"members of another kind", R"({"ACTION": ["add"], "ID_TYPE": "disk", "ID_BUS": "usb",
                                        "DEVNAME": "/dev/sdb"})",
       std::nullopt},
      {"an ata disk", R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "ata",
                            "DEVNAME": "/dev/sda"})",
       std::nullopt},
      {"USB disk without serial",
       R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/sdb",
             "ID_VENDOR": "Acme", "ID_MODEL": "Flash_Drive_3.0", "ID_SERIAL": ""})",
       Decided{L"USB_Disk", L"Acme Flash Drive 3.0 [/dev/sdb]", kUsbDisk, kUsbBus}},
      {"USB disk with serial, on change",
       R"({"ACTION": "change", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": "/dev/sd_c",
             "ID_MODEL": "Flash_Drive", "ID_SERIAL": "Acme_Flash_01"})",
       Decided{L"Acme_Flash_01", L"Flash Drive [/dev/sd c]", kUsbDisk, kUsbBus}},
      {"optical drive on USB", R"({"ACTION": "add", "ID_TYPE": "cd", "ID_BUS": "usb", "DEVNAME": "/dev/sr0"})",
       Decided{L"Optical_Drive", L" [/dev/sr0]", kOpticalDrive, kUsbBus}},
      {"USB disk that is also a CD keeps the first ID",
       R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "ID_CDROM": "1",
             "DEVNAME": "/dev/sr1"})",
       Decided{L"USB_Disk", L" [/dev/sr1]", kOpticalDrive, kUsbBus}},
      {"floppy", R"({"ACTION": "add", "ID_DRIVE_FLOPPY": "1", "DEVNAME": "/dev/fd0"})",
       Decided{L"Floppy_Disk", L" [/dev/fd0]", kFloppyDrive, kOtherBus}},
      {"optical drive on pci",
       R"({"ACTION": "add", "ID_CDROM": "1", "ID_BUS": "pci", "DEVNAME": "/dev/sr2",
             "ID_VENDOR": "Opti"})",
       Decided{L"Optical_Drive", L"Opti  [/dev/sr2]", kOpticalDrive, kPciBus}},
  };
  for (const Case& c : cases) {
    decided_.clear();
    // The report store is shared by all cases, so each one is measured against the count before
    // it.
    const std::size_t reportsBefore = deviceReports().size();
    const std::vector<std::string> log = handle(*eventRequest(c.document));
    if (!c.decided) {
      EXPECT_TRUE(decided_.empty()) << c.name;
      EXPECT_TRUE(log.empty()) << c.name;
      EXPECT_EQ(deviceReports().size(), reportsBefore) << c.name;
      continue;
    }
    ASSERT_EQ(decided_.size(), 1u) << c.name;
    const Decided& d = decided_[0];
    EXPECT_EQ(d.id, c.decided->id) << c.name;
    EXPECT_EQ(d.name, c.decided->name) << c.name;
    EXPECT_EQ(d.deviceClass, c.decided->deviceClass) << c.name;
    EXPECT_EQ(d.bus, c.decided->bus) << c.name;
    // The log ends with the node as the event gave it, while the device name has its underscores
    // turned into spaces: /dev/sd_c is shown as [/dev/sd c] in the name and as [/dev/sd_c] at the
    // end.
    const std::string node = nlohmann::json::parse(c.document)["DEVNAME"];
    const std::string expected = "INFO  | New device, Type: " + std::to_string(d.deviceClass) +
                                 ", busType: " + std::to_string(d.bus) + ", id: [" + toUtf8(d.id) + "], name: [" +
                                 toUtf8(d.name) + "], decision: 3, name: [" + node + "]";
    EXPECT_EQ(log, std::vector<std::string>{expected}) << c.name;
    const std::vector<ReportRecord> reports = deviceReports();
    ASSERT_EQ(reports.size(), reportsBefore + 1) << c.name;
    const ReportRecord& report = reports.back();
    EXPECT_EQ(report.w[3], d.id) << c.name;
    EXPECT_EQ(report.w[2], d.name) << c.name;
    // 1 stands for an allowed device here; the blocked devices further down are reported with 0.
    EXPECT_EQ(report.i[1], 1) << c.name;
    EXPECT_EQ(report.i[2], d.deviceClass) << c.name;
    EXPECT_EQ(report.i[3], d.bus) << c.name;
  }
}

TEST_F(DeviceEventHandlerTest, OnlyTheLowByteOfTheDecisionCounts) {
  const std::string node = environment_.deviceDirectory + "sdb";
  if (!makeBlockNode(node, 1)) GTEST_SKIP() << "cannot make a block node: " << std::strerror(errno);
  // 259 is 0x103, whose low byte 3 means allowed. The log shows the full number, yet the node
  // stays and the report counts the device as allowed.
  decision_ = 259;
  const std::vector<std::string> log =
      handle(*eventRequest(R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": ")" + node + "\"}"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(", decision: 259, "), std::string::npos) << log[0];
  EXPECT_TRUE(fs::exists(node));
  ASSERT_EQ(deviceReports().size(), 1u);
  EXPECT_EQ(deviceReports()[0].i[1], 1);
}

// Only a block node under the device directory goes; its USB device is cut off as well, not
// the interface below it nor the hub above.
TEST_F(DeviceEventHandlerTest, BlockedBlockNodeIsRemovedAndItsUsbDeviceCutOffOtherPathsStay) {
  const std::string dev = environment_.deviceDirectory;
  const std::string node = dev + "sdq";
  const std::string outside = databases_.root() + "/other/sdr";
  // Each node has its own minor because that picks its sysfs entry: 7 gets a link into the tree, 8
  // gets none, 9 gets one that leaves the tree, and 10 lies outside the device directory.
  if (!makeBlockNode(node, 7) || !makeBlockNode(dev + "nosys", 8) || !makeBlockNode(dev + "escaped", 9) ||
      !makeBlockNode(outside, 10))
    GTEST_SKIP() << "cannot make a block node: " << std::strerror(errno);
  std::ofstream(dev + "file") << "data";
  fs::create_symlink(node, dev + "link");

  const std::string sys = environment_.sysfsRoot;
  const std::string hub = sys + "/devices/pci0/usb1";
  const std::string device = hub + "/1-1";
  const std::string interface = device + "/1-1:1.0";
  fs::create_directories(interface + "/host6/block/sdq");
  // Hub and device both carry idVendor while the interface has only an authorized file. The search
  // upwards from the block entry must therefore pass the interface and stop at the first directory
  // with idVendor.
  for (const std::string& entry : {hub, device}) {
    std::ofstream(entry + "/idVendor") << "abcd";
    std::ofstream(entry + "/authorized") << "1";
  }
  std::ofstream(interface + "/authorized") << "1";
  fs::create_directories(sys + "/dev/block");
  // The target is relative to sys/dev/block, so two steps up lead to the sysfs root.
  fs::create_symlink("../../devices/pci0/usb1/1-1/1-1:1.0/host6/block/sdq", sys + "/dev/block/240:7");
  // A link that leads out of the sysfs root is not followed.
  const std::string foreign = databases_.root() + "/foreign-usb";
  fs::create_directories(foreign + "/block/sde");
  std::ofstream(foreign + "/idVendor") << "abcd";
  std::ofstream(foreign + "/authorized") << "1";
  // Three steps up leave the sysfs root and end beside it, in the foreign tree.
  fs::create_symlink("../../../foreign-usb/block/sde", sys + "/dev/block/240:9");

  decision_ = 1;
  // The node sdq comes last because the link points at it. Were it removed earlier, the link case
  // would be refused for a missing target and would no longer show that links to a real block node
  // are refused.
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {dev + "file", false}, {dev + "link", false},   {outside, false}, {dev + "../other/sdr", false},
      {dev + "nosys", true}, {dev + "escaped", true}, {node, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> log =
        handle(*eventRequest(R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": ")" + c.path + "\"}"));
    ASSERT_FALSE(log.empty()) << c.path;
    EXPECT_NE(log[0].find(", decision: 1, "), std::string::npos) << log[0];
    // symlink_status looks at the entry itself, so the link case checks that the link is still
    // there and not its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.path;
    const std::string unlink = "INFO  | Unlink [" + c.path + "]";
    const std::string refused = "ERROR | Not a block device under " + dev + ", not removed [" + c.path + "]";
    // Only this node has a USB device inside the sysfs tree. The cut-off line is expected before
    // the unlink line, with the path resolved, since the handler arrives there through a link.
    if (c.path == node) {
      EXPECT_EQ(log,
                (std::vector<std::string>{
                    log[0], "INFO  | USB device cut off [" + fs::canonical(device).string() + "/authorized]", unlink}));
    } else {
      // A missing or foreign sysfs entry does not keep the node from being removed; there is just
      // no cut-off line.
      EXPECT_EQ(log, (std::vector<std::string>{log[0], c.removed ? unlink : refused}));
    }
  }
  // Only the device's file turns to 0; the interface, the hub and the foreign device keep their 1.
  EXPECT_EQ(readFile(device + "/authorized"), "0");
  EXPECT_EQ(readFile(interface + "/authorized"), "1");
  EXPECT_EQ(readFile(hub + "/authorized"), "1");
  EXPECT_EQ(readFile(foreign + "/authorized"), "1");
  const std::vector<ReportRecord> reports = deviceReports();
  // Each case leaves one report that says blocked, also where the path was refused and nothing was
  // removed.
  ASSERT_EQ(reports.size(), std::size(cases));
  for (const ReportRecord& report : reports) EXPECT_EQ(report.i[1], 0);
}

// decision_ keeps its default of allowed, so the log holds just the line for the new device and no
// unlink or refusal.
TEST_F(DeviceEventHandlerTest, AllowedDeviceKeepsItsNode) {
  const std::string node = environment_.deviceDirectory + "sdk";
  if (!makeBlockNode(node, 3)) GTEST_SKIP() << "cannot make a block node: " << std::strerror(errno);
  const std::vector<std::string> log =
      handle(*eventRequest(R"({"ACTION": "add", "ID_TYPE": "disk", "ID_BUS": "usb", "DEVNAME": ")" + node + "\"}"));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(fs::exists(node));
}

}  // namespace
