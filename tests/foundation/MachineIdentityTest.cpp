/*
 * Checks how a machine is reduced to an identity: a text is built from the "ip link" output or,
 * when that yields no usable address, from the first disk and the host name, and the identity is
 * the MD5 digest of that text. FixtureMachine lays out the system files under a scratch root, and
 * a SystemFixtureScope makes the code read there, and take command output from a lambda, while it
 * lives. The disk tests work on the global HardDisk table, which keeps its content from one scan
 * to the next and is read under HardDiskMutex.
 */
#include "foundation/MachineIdentity.h"

#include "foundation/HardDiskRecord.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Calls OpenSSL directly, so the expected digest doesn't come from the code being tested. MD5
// writes 16 bytes, which MachineIdentity must have room for.
MachineIdentity independentMd5(const std::string& text) {
  MachineIdentity digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

// Bytes not given stay zero. The copy has no bounds check, so the list must not be longer than a
// HardwareAddress.
HardwareAddress address(std::initializer_list<uint8_t> bytes) {
  HardwareAddress result{};
  std::copy(bytes.begin(), bytes.end(), result.begin());
  return result;
}

// "ip link" of a Debian machine: altname lines under two interfaces, a bridge, a wireless
// interface whose name contains "lo", a tunnel without an Ethernet address and a short address.
const std::vector<std::string> kDebianIpLink = {
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000",
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00",
    "2: enp0s3: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group default qlen "
    "1000",
    "    link/ether 08:00:27:aa:bb:cc brd ff:ff:ff:ff:ff:ff",
    "    altname enp0s3f0",
    "3: enp0s8: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group default qlen "
    "1000",
    "    link/ether 08:00:27:DD:EE:FF brd ff:ff:ff:ff:ff:ff",
    "    altname ens8",
    "    altname enx080027ddeeff",
    "4: virbr0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN mode DEFAULT group default qlen "
    "1000",
    "    link/ether 52:54:00:11:22:33 brd ff:ff:ff:ff:ff:ff",
    "5: wlo1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DORMANT group default qlen 1000",
    "    link/ether 9c:b6:d0:01:02:03 brd ff:ff:ff:ff:ff:ff",
    "6: tun0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UNKNOWN mode DEFAULT group "
    "default qlen 500",
    "    link/none ",
    "7: odd0: <BROADCAST> mtu 1500 qdisc noop state DOWN mode DEFAULT group default qlen 1000",
    "    link/ether 01:02:03:04:05 brd ff:ff:ff:ff:ff",
    "8: eth1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT group default qlen 1000",
    "    link/ether 02:00:00:00:00:08 brd ff:ff:ff:ff:ff:ff",
};

// An all-zero expectedAddress together with an empty expectedText means that no interface in the
// lines was usable.
struct IpLinkCase {
  const char* name;
  std::vector<std::string> lines;
  std::string expectedText;
  HardwareAddress expectedAddress;
};

class IpLinkParsing : public ::testing::TestWithParam<IpLinkCase> {};

// The address starts zeroed, so the cases without a usable interface expect zeros whether the
// parser clears it or leaves it alone.
TEST_P(IpLinkParsing, IdentityTextAndFirstAddress) {
  const auto& c = GetParam();
  HardwareAddress hardware{};
  EXPECT_EQ(identityTextFromIpLink(c.lines, hardware), c.expectedText);
  EXPECT_EQ(hardware, c.expectedAddress);
}

// The number after "mac" is the zero-based index of the interface's header line, not the interface
// number: enp0s8 is interface 5 by its index and 3 by its own label. Colons are dropped and the
// case of the digits is kept, hence 080027DDEEFF. The returned address is that of the first entry
// in the text. An address line that ends after "link/ether" adds nothing, and an address already
// without colons is accepted.
INSTANTIATE_TEST_SUITE_P(
    Outputs, IpLinkParsing,
    ::testing::Values(IpLinkCase{"debianWithAltnames", kDebianIpLink,
                                 " mac2:080027aabbcc mac5:080027DDEEFF mac17:020000000008",
                                 address({0x08, 0x00, 0x27, 0xaa, 0xbb, 0xcc})},
                      IpLinkCase{"twoEthernetPairs",
                                 {"1: lo: <LOOPBACK>", "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00",
                                  "2: eth0: <BROADCAST>", "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff",
                                  "3: eth1: <BROADCAST>", "    link/ether 66:77:88:99:aa:bb brd ff:ff:ff:ff:ff:ff"},
                                 " mac2:001122334455 mac4:66778899aabb",
                                 address({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
                      IpLinkCase{"loopbackAndBridgeOnly",
                                 {"1: lo: <LOOPBACK>", "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00",
                                  "2: br0: <BROADCAST>", "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff"},
                                 "",
                                 HardwareAddress{}},
                      IpLinkCase{"headerWithoutSecondColon",
                                 {"2 eth0: <BROADCAST>", "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff",
                                  "3: eth1 <BROADCAST>", "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff"},
                                 "",
                                 HardwareAddress{}},
                      IpLinkCase{"addressAtLineEnd",
                                 {"2: eth0: <BROADCAST>", "    link/ether", "3: eth1: <X>", "link/ether 0a0b0c0d0e0f"},
                                 " mac2:0a0b0c0d0e0f",
                                 address({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})},
                      IpLinkCase{"singleLine", {"2: eth0: <BROADCAST>"}, "", HardwareAddress{}},
                      IpLinkCase{"noOutput", {}, "", HardwareAddress{}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixture machine: /proc/mounts, /sys/block devices and /etc/hostname under a root.
struct FixtureMachine {
  ScratchDirectory root;

  // Values are written exactly as given, so a case can include the padding and newlines that the
  // reader has to strip.
  void disk(const std::string& name, const std::string& vendor, const std::string& model, const std::string& serial) {
    root.write("sys/block/" + name + "/device/vendor", vendor);
    root.write("sys/block/" + name + "/device/model", model);
    root.write("sys/block/" + name + "/device/serial", serial);
  }
  // Creates the device without a "device" directory, as for a loop or RAM disk; a scan passes over
  // such an entry.
  void bareDevice(const std::string& name) { root.write("sys/block/" + name + "/size", "0\n"); }
};

// Output that yields no identity text, since loopback and bridge are both skipped. It forces the
// form made from disk and host name.
std::vector<std::string> loopbackAndBridge() {
  return {"1: lo: <LOOPBACK>", "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00", "2: br0: <BROADCAST>",
          "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff"};
}

TEST(MachineIdentity, FromCannedIpLinkOutput) {
  FixtureMachine machine;
  // Takes the place of running commands. Anything other than exactly "ip link" gets no output, so
  // a changed command line would show up as a different text.
  SystemFixtureScope scope(machine.root.path(), [](const std::vector<std::string>& argv) {
    return argv == std::vector<std::string>{"ip", "link"} ? kDebianIpLink : std::vector<std::string>();
  });
  MachineIdentity identity;
  // Filled with a pattern so that an identity left unwritten can't pass for a result.
  identity.fill(0xEE);
  HardwareAddress hardware;
  std::string text;
  ASSERT_TRUE(collectMachineIdentity(identity, hardware, &text));
  EXPECT_EQ(text, " mac2:080027aabbcc mac5:080027DDEEFF mac17:020000000008");
  EXPECT_EQ(identity, independentMd5(text));
  EXPECT_EQ(hardware, address({0x08, 0x00, 0x27, 0xaa, 0xbb, 0xcc}));

  // The short form must give the same digest as the call that also hands out the text.
  MachineIdentity again;
  HardwareAddress againAddress;
  getMachineIdentity(again, againAddress);
  EXPECT_EQ(again, identity);
}

TEST(MachineIdentity, DiskAndHostNameWithoutEthernet) {
  FixtureMachine machine;
  // Neither mount line begins with the name "sda", since the second one starts with /dev/. With a
  // single real disk that makes no difference: it is in slot zero anyway.
  machine.root.write("proc/mounts", "rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  // The padding is stripped on both sides before the parts are joined as vendor-model--serial,
  // giving ATA-ST1000--Z1X2. loop0 has no device entry and leaves no trace in the text.
  machine.disk("sda", "ATA     \n", "ST1000\n", "  Z1X2\n");
  machine.bareDevice("loop0");
  machine.root.write("etc/hostname", "web1\n");
  SystemFixtureScope scope(machine.root.path(), [](const std::vector<std::string>&) { return loopbackAndBridge(); });
  MachineIdentity identity;
  HardwareAddress hardware;
  // Without an Ethernet address the result must be cleared to zeros, not left with what the caller
  // had in it.
  hardware.fill(0xEE);
  std::string text, description;
  collectMachineIdentity(identity, hardware, &text, &description);
  EXPECT_EQ(text, " hdid:ATA-ST1000--Z1X2 name:web1");
  EXPECT_EQ(description, "ATA ST1000 Z1X2");
  EXPECT_EQ(identity, independentMd5(text));
  EXPECT_EQ(hardware, HardwareAddress{});

  // The host name only matters in this form.
  machine.root.write("etc/hostname", "web2\n");
  MachineIdentity renamed;
  getMachineIdentity(renamed, hardware);
  EXPECT_NE(renamed, identity);
  // A missing host name file is not an error: the text simply ends after "name:". The scope is
  // still active, and each collection reads the files afresh.
  std::filesystem::remove(machine.root / "etc/hostname");
  collectMachineIdentity(identity, hardware, &text);
  EXPECT_EQ(text, " hdid:ATA-ST1000--Z1X2 name:");
}

// In the description a space goes in front of the model and of the serial whenever some text is
// already there. For "V", "", "S" that makes "V", then "V ", then "V  S" with two spaces; with an
// empty vendor, "M S" starts without one. The identity text keeps its separators in all cases, so
// three empty parts still give " hdid:--- name:".
TEST(MachineIdentity, DiskDescriptionJoinsOnlyAfterText) {
  struct Case {
    const char* vendor;
    const char* model;
    const char* serial;
    const char* expected;
  } cases[] = {
      {"", "M", "S", "M S"},
      {"", "", "", ""},
      {"V", "", "S", "V  S"},
      {"V", "M", "", "V M "},
  };
  for (const auto& c : cases) {
    FixtureMachine machine;
    machine.disk("vda", c.vendor, c.model, c.serial);
    // No command output at all also leads to the disk form.
    SystemFixtureScope scope(machine.root.path(),
                             [](const std::vector<std::string>&) { return std::vector<std::string>(); });
    MachineIdentity identity;
    HardwareAddress hardware;
    std::string text, description;
    collectMachineIdentity(identity, hardware, &text, &description);
    EXPECT_EQ(description, c.expected);
    EXPECT_EQ(text, std::string(" hdid:") + c.vendor + "-" + c.model + "--" + c.serial + " name:");
  }
}

TEST(HardDisks, RootDeviceMovesToSlotZero) {
  // Adding 5 skips "/dev/", leaving "sdb2" or "sda2", and character 7 of the full path is the disk
  // letter. "sdb2" begins with "sdb", so that disk must end up in slot zero. The sda round guards
  // against a scan that always prefers the other disk.
  for (const char* rootDevice : {"/dev/sdb2", "/dev/sda2"}) {
    FixtureMachine machine;
    machine.disk("sda", "VA", "MA", "SA");
    machine.disk("sdb", "VB", "MB", "SB");
    // Only a device text that begins with the device's name moves it, so the bare name.
    machine.root.write("proc/mounts", std::string(rootDevice + 5) + " / ext4 rw 0 0\n");
    SystemFixtureScope scope(machine.root.path());
    EXPECT_EQ(findRootDevice(), rootDevice + 5);
    scanHardDisks();
    std::lock_guard<std::mutex> lock(HardDiskMutex);
    EXPECT_STREQ(HardDisk[0].serial, rootDevice[7] == 'b' ? "SB" : "SA") << rootDevice;
  }
}

TEST(HardDisks, ManyDevicesFillSixteenSlotsWithTheRootFirst) {
  FixtureMachine machine;
  // Forty devices, dev100 to dev139, for sixteen slots. Directory order is not fixed, so the root
  // device dev137 may turn up after the slots are full and must still reach slot zero.
  for (int i = 0; i < 40; ++i) {
    std::string name = "dev" + std::to_string(100 + i);
    machine.disk(name, "V", "M", name);
  }
  machine.root.write("proc/mounts", "dev137p1 / ext4 rw 0 0\n");
  SystemFixtureScope scope(machine.root.path());
  scanHardDisks();
  std::lock_guard<std::mutex> lock(HardDiskMutex);
  EXPECT_STREQ(HardDisk[0].serial, "dev137");
  // rfind with position 0 tests for a prefix. A slot left empty or holding a disk from an earlier
  // test would fail here.
  for (const auto& disk : HardDisk) EXPECT_EQ(std::string(disk.serial).rfind("dev1", 0), 0u) << disk.serial;
}

TEST(HardDisks, LongAttributesAreCutAndTerminated) {
  FixtureMachine machine;
  // Vendor and serial are both longer than a field. The serial's "tail" starts right after byte
  // 1023, so it is exactly what gets lost, and the short model between them must come through
  // unharmed.
  machine.disk("vda", std::string(3000, 'v'), "model", std::string(1023, 's') + "tail");
  SystemFixtureScope scope(machine.root.path());
  scanHardDisks();
  std::lock_guard<std::mutex> lock(HardDiskMutex);
  // The vendor's first line is read up to 1023 bytes; every field ends in a NUL.
  EXPECT_EQ(std::strlen(HardDisk[0].vendor), 1023u);
  EXPECT_EQ(std::strlen(HardDisk[0].serial), 1023u);
  EXPECT_STREQ(HardDisk[0].model, "model");
}

TEST(HardDisks, DevicesWithoutDeviceEntryOrNoSysBlockKeepTheTable) {
  // Fills the table with a known disk first; the two scans that follow find nothing to store and
  // must leave S1 in place.
  FixtureMachine first;
  first.disk("vda", "V1", "M1", "S1");
  {
    SystemFixtureScope scope(first.root.path());
    scanHardDisks();
  }
  FixtureMachine loopsOnly;
  loopsOnly.bareDevice("loop0");
  loopsOnly.bareDevice("ram0");
  {
    SystemFixtureScope scope(loopsOnly.root.path());
    scanHardDisks();
  }
  {
    // The lock lives in a block of its own so that it is not held when the next scan runs.
    std::lock_guard<std::mutex> lock(HardDiskMutex);
    EXPECT_STREQ(HardDisk[0].serial, "S1");
  }
  FixtureMachine empty;
  SystemFixtureScope scope(empty.root.path());
  testing::internal::CaptureStderr();
  scanHardDisks();
  std::string logged = testing::internal::GetCapturedStderr();
  // The message names /sys/block itself, not the scratch path, and its format ends in an empty
  // line.
  EXPECT_NE(logged.find(" | ERROR | Failed to open /sys/block\n\n"), std::string::npos) << logged;
  std::lock_guard<std::mutex> lock(HardDiskMutex);
  EXPECT_STREQ(HardDisk[0].serial, "S1");
}

TEST(HardDisks, AttributeHelpers) {
  FixtureMachine machine;
  // Blanks and tabs go from both ends, so " \tATA \n" reads as "ATA".
  machine.disk("sda", " \tATA \n", "X\n", "");
  machine.bareDevice("loop1");
  SystemFixtureScope scope(machine.root.path());
  EXPECT_TRUE(hasDeviceEntry("sda"));
  EXPECT_FALSE(hasDeviceEntry("loop1"));
  EXPECT_EQ(readBlockDeviceAttribute("sda", "vendor"), "ATA");
  // A missing attribute reads as empty text, the same as an empty one such as sda's serial.
  EXPECT_EQ(readBlockDeviceAttribute("sda", "missing"), "");

  HardDiskRecord a{}, b{};
  fillHardDiskRecord(a, "sda");
  std::strcpy(b.model, "other");
  // Whole records change places: b had just a model, and afterwards it holds the vendor and model
  // read for sda.
  swapHardDiskRecords(a, b);
  EXPECT_STREQ(a.model, "other");
  EXPECT_STREQ(b.vendor, "ATA");
  EXPECT_STREQ(b.model, "X");
}

// Six threads make 30 collections each over the one shared table. Were a thread to see it halfway
// through another's scan, say with the USB disk in slot zero, its text or description would differ
// and be counted.
TEST(HardDisks, ConcurrentCollectionsAgree) {
  FixtureMachine machine;
  machine.disk("sda", "ATA", "ST1000", "Z1X2");
  machine.disk("sdb", "USB", "Stick", "0001");
  machine.root.write("proc/mounts", "sda1 / ext4 rw 0 0\n");
  machine.root.write("etc/hostname", "web1\n");
  SystemFixtureScope scope(machine.root.path(), [](const std::vector<std::string>&) { return loopbackAndBridge(); });
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        MachineIdentity identity;
        HardwareAddress hardware;
        std::string text, description;
        collectMachineIdentity(identity, hardware, &text, &description);
        if (text != " hdid:ATA-ST1000--Z1X2 name:web1" || description != "ATA ST1000 Z1X2") ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Runs without a fixture scope, so the text depends on the machine and only relations can be
// checked: it is not empty, the identity is its digest, and nothing reaches stderr. The capture
// works on the file descriptor, so output of a child process would be noticed too.
TEST(MachineIdentityOnThisMachine, IsTheDigestOfItsTextAndQuiet) {
  MachineIdentity identity;
  HardwareAddress hardware;
  std::string text;
  testing::internal::CaptureStderr();
  collectMachineIdentity(identity, hardware, &text);
  std::string leaked = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(identity, independentMd5(text));
  EXPECT_EQ(leaked, "");
}

}  // namespace
