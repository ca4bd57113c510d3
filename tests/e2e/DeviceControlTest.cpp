// Device control end to end: the real daemon and the i386 client's udev_helper, in a private
// mount namespace whose /dev is a tmpfs of its own (block nodes are made there) and whose
// /sys/dev/block is empty, so no device of this machine is ever reached.
#include "e2e/support/E2eSupport.h"
#include "foundation/SqliteEasy.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// SetUp creates this block node, usbDiskEvent passes it as DEVNAME, and the tests look at whether
// it still exists to see what the daemon did.
const char* const kNode = "/dev/sdz";
// The properties the client forwards, set or not. SetUp clears them from the environment, and the
// test without variables expects each as an empty JSON string.
const char* const kForwarded[] = {"ACTION",    "ID_TYPE",   "ID_BUS",   "DEVNAME",        "ID_MODEL",
                                  "ID_VENDOR", "ID_SERIAL", "ID_CDROM", "ID_DRIVE_FLOPPY"};

// Reads errno, so it has to be called straight after the call that failed.
std::string mountError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A tmpfs over /dev that keeps the character devices programs open, and an empty
// /sys/dev/block: a node made in a test leads to no device of the machine.
std::string privateDeviceDirectory() {
  // The old /dev is bound here before the tmpfs covers it, because afterwards its devices can no
  // longer be reached under /dev.
  fs::create_directories("/opt/host-dev");
  if (mount("/dev", "/opt/host-dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return mountError("bind /dev");
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return mountError("tmpfs /dev");
  for (const std::string name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = "/dev/" + name;
    // A bind mount needs an existing target, so an empty file is made as the mount point. If that
    // fails, the mount below fails too and reports it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    if (mount(("/opt/host-dev/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return mountError("bind " + target);
  }
  if (mount("tmpfs", "/sys/dev/block", "tmpfs", 0, "mode=755") != 0) return mountError("tmpfs /sys/dev/block");
  // An empty string means success, which the fixture relies on when it stores the result in
  // namespaceError_.
  return {};
}

struct DeviceReport {
  std::string id;
  std::string name;
  long long allowed;
  long long deviceClass;
  long long bus;
};

// Each matching record is packed into one tab-separated line and split again below. The USB disk
// of the first test gives "USB_Disk", "Acme Flash Drive 3.0 [/dev/sdz]", 1, 5 and 1, in that
// order.
std::vector<DeviceReport> deviceReports() {
  const std::vector<std::string> lines = describeReports([](const ReportRecord& record) {
    if (record.type != 5 || record.subType != 2) return std::string();
    return std::string(record.w[3].begin(), record.w[3].end()) + "\t" +
           std::string(record.w[2].begin(), record.w[2].end()) + "\t" + std::to_string(record.i[1]) + "\t" +
           std::to_string(record.i[2]) + "\t" + std::to_string(record.i[3]);
  });
  std::vector<DeviceReport> found;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    DeviceReport report;
    // The name contains spaces, so the two texts are read up to a tab. The numbers can use >>,
    // which skips the tabs between them as white space.
    std::getline(fields, report.id, '\t');
    std::getline(fields, report.name, '\t');
    fields >> report.allowed >> report.deviceClass >> report.bus;
    found.push_back(report);
  }
  return found;
}

// Written before the daemon starts: it keeps its settings cached for its whole life.
void writeDeviceSettings(const std::string& rules) {
  outputOfChild([&] {
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->setInt("DC.Active", 1, true);
    settings->setString("DC.DeviceRulesV3", rules, true);
    settings->close();
    return std::string();
  });
}

RunOptions usbDiskEvent() {
  RunOptions options;
  options.environment = {"ACTION=add",     "ID_TYPE=disk",
                         "ID_BUS=usb",     std::string("DEVNAME=") + kNode,
                         "ID_VENDOR=Acme", "ID_MODEL=Flash_Drive_3.0"};
  return options;
}

// A stand-in daemon's answer to a device event: the document is kept, the reply carries result.
FakeDaemon::Responder answerDeviceEvent(std::string& document, std::int32_t result) {
  // The document is captured by reference, so the caller's string must outlive the fake daemon.
  // The tests declare it first for that reason.
  return [&document, result](const ControlMessage& request, const FakeDaemon::Sender& send) {
    // Stored before the reply goes out, because a test reads it once the client has ended, and the
    // client ends after its answer.
    document = request.payload.deviceEvent.json;
    auto reply = std::make_unique<ControlMessage>();
    reply->type = kDeviceEventReply;
    reply->payload.deviceEvent.result = result;
    send(*reply);
  };
}

class DeviceControlTest : public EmptyDataDirectoryTest {
 protected:
  static void SetUpTestSuite() {
    PrivateNamespaceTest::SetUpTestSuite();
    // The mounts may only follow a namespace that was set up without error; otherwise they would
    // cover the machine's own /dev.
    if (namespaceError_.empty()) {
      // A static is initialized once per process, so a repeated suite set-up reuses the first
      // outcome instead of binding the already replaced /dev and mounting over it again.
      static const std::string error = privateDeviceDirectory();
      namespaceError_ = error;
    }
  }
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the unlink and
    // mknod below would run even when there is no private /dev.
    if (IsSkipped()) return;
    // The client could otherwise inherit these from the shell or service that runs the tests.
    for (const char* name : kForwarded) unsetenv(name);
    // Most tests leave the node behind, and mknod fails with EEXIST on an existing path. When the
    // daemon has already removed it, this unlink fails without harm.
    unlink(kNode);
    ASSERT_EQ(mknod(kNode, S_IFBLK | 0600, makedev(240, 1)), 0) << std::strerror(errno);
  }
};

TEST_F(DeviceControlTest, UsbDiskIsDecidedReportedAndAnsweredWithResultOne) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult result = runClient({"udev_helper"}, usbDiskEvent());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Udev result: 1\n");
  // Decision 3 keeps the node and is reported as allowed 1; the blocking test below sees decision
  // 1 and allowed 0.
  EXPECT_NE(daemon.log().find(" | INFO  | New device, Type: 5, busType: 1, id: [USB_Disk], name: [Acme Flash "
                              "Drive 3.0 [/dev/sdz]], decision: 3, name: [/dev/sdz]\n"),
            std::string::npos)
      << daemon.log();
  EXPECT_TRUE(fs::exists(kNode));
  const std::vector<DeviceReport> reports = deviceReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "USB_Disk");
  EXPECT_EQ(reports[0].name, "Acme Flash Drive 3.0 [/dev/sdz]");
  EXPECT_EQ(reports[0].allowed, 1);
  EXPECT_EQ(reports[0].deviceClass, 5);
  EXPECT_EQ(reports[0].bus, 1);
}

TEST_F(DeviceControlTest, UsbBlockedByTheRulesLosesItsNode) {
  // Must come before daemon.start(), or the daemon would run on settings without these rules.
  writeDeviceSettings(R"({"USB": {"Type": 2, "Rules": []}})");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult result = runClient({"udev_helper"}, usbDiskEvent());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The client prints 1 for a blocked device as well, so only the log, the missing node and the
  // report tell the two outcomes apart.
  EXPECT_EQ(result.out, "Udev result: 1\n");
  EXPECT_NE(daemon.log().find(", decision: 1, name: [/dev/sdz]\n"), std::string::npos) << daemon.log();
  EXPECT_NE(daemon.log().find(" | INFO  | Unlink [/dev/sdz]\n"), std::string::npos) << daemon.log();
  EXPECT_FALSE(fs::exists(kNode));
  const std::vector<DeviceReport> reports = deviceReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].allowed, 0);
}

TEST_F(DeviceControlTest, WithoutVariablesNineEmptyMembersAreSentAndNothingIsDone) {
  std::string document;
  {
    FakeDaemon fake;
    ASSERT_TRUE(fake.start(answerDeviceEvent(document, 1)));
    const RunResult result = runClient({"udev_helper"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(fake.receivedTypes(), std::vector<std::uint8_t>{kDeviceEventRequest});
  }
  // With exceptions off, malformed text gives a discarded value, which fails the is_object check
  // and prints the document instead of throwing.
  const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << document;
  EXPECT_EQ(parsed.size(), 9u);
  // The "?" default tells a missing member from one that is present but empty.
  for (const char* name : kForwarded) EXPECT_EQ(parsed.value(name, std::string("?")), "") << name;
  EXPECT_NE(document.find("{\n    \"ACTION\": \"\",\n"), std::string::npos) << document;

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult result = runClient({"udev_helper"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Udev result: 1\n");
  EXPECT_EQ(daemon.log().find("New device"), std::string::npos) << daemon.log();
  EXPECT_TRUE(deviceReports().empty());
}

// Quotes, backslashes and control characters are escaped; other text, UTF-8 included, is
// written as it is, and a byte that is no UTF-8 becomes U+FFFD instead of failing the event.
TEST_F(DeviceControlTest, PropertiesAreEscapedOnlyWhereJsonRequires) {
  std::string document;
  FakeDaemon fake;
  // A result other than the real daemon's 1 shows that the client prints the number from the
  // reply.
  ASSERT_TRUE(fake.start(answerDeviceEvent(document, 7)));
  RunOptions options = usbDiskEvent();
  options.environment.push_back("ID_MODEL=a\"b\\c\td/\x01\u00e9\xff");
  const RunResult result = runClient({"udev_helper"}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Udev result: 7\n");
  EXPECT_NE(document.find("\"ID_MODEL\": \"a\\\"b\\\\c\\td/\\u0001\u00e9\ufffd\""), std::string::npos) << document;
}

TEST_F(DeviceControlTest, NoDaemonGivesOneConnectionTryAndStatusOne) {
  // Removes a socket file an earlier test may have left, so the connection fails at once.
  unlink(kControlSocketPath);
  const RunResult result = runClient({"udev_helper"}, usbDiskEvent());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(countOccurrences(result.err, "connect!: "), 1) << result.err;
  EXPECT_EQ(result.out, "Can not connect to service.\n");
}

// Two properties of 128 KiB of control characters, each written as six bytes, are more than
// a request carries.
TEST_F(DeviceControlTest, PropertiesTooLongForOneRequestAreRefusedBeforeConnecting) {
  FakeDaemon fake;
  ASSERT_TRUE(fake.start([](const ControlMessage&, const FakeDaemon::Sender&) {}));
  RunOptions options = usbDiskEvent();
  // Linux limits a single environment string to 128 KiB, so the size is spread over two
  // properties. Escaped, each takes 120000 * 6 = 720000 bytes, together 1440000.
  options.environment.push_back("ID_SERIAL=" + std::string(120000, '\x01'));
  options.environment.push_back("ID_MODEL=" + std::string(120000, '\x01'));
  const RunResult result = runClient({"udev_helper"}, options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("udev_helper: the device properties take"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fake.receivedTypes().empty());
}

}  // namespace
