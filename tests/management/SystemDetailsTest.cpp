/*
 * Checks the machine description and package inventory that the client sends to the management
 * server. Most tests send a real request through a TLS pair and the packet table and then take the
 * JSON reply apart; two call the helper functions directly. One group of facts is compared with
 * what the running system says by other means, another with a temporary directory that replaces
 * the system root, where files and program outputs are chosen by the test. The root and the
 * program runner are global, so only one replacement can be active at a time, and it is undone
 * when its object goes out of scope.
 */
#include "common/BoundedCommand.h"
#include "management/SystemDetails.h"

#include "common/TempDir.h"
#include "foundation/CommandRunner.h"
#include "foundation/SystemRoot.h"
#include "management/ServerConnection.h"
#include "management/support/ManagementTestSupport.h"
#include "management/support/PacketDispatch.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"
#include "signatures/support/BundleTestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// The inventory table relies on an empty part being found in every text: its valid version has no
// expected log line.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Output of a peer program.
std::string commandOutput(const std::string& command) {
  std::string text;
  // If the pipe cannot be opened the result is empty, the same as for a program that prints
  // nothing. The exit status is not looked at.
  if (FILE* pipe = popen(boundedCommand(command).c_str(), "r")) {
    char buffer[4096];
    // Appends exactly the bytes read, and stops when fread gives 0 at the end of the output or on
    // an error.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// Gives an empty string for a missing file, which the disk check uses to tell that there is no
// such disk.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A directory that stands for the machine's root: files and program stand-ins made on request.
class FakeRoot {
 public:
  // From here on, system paths are looked up below the temporary directory.
  FakeRoot() { setSystemRoot(root_.path()); }
  // The body of a destructor runs before members are destroyed, so the global root no longer names
  // the directory when it is removed.
  ~FakeRoot() {
    setSystemRoot("");
    setProgramRunner({});
  }
  // Paths are given as absolute and lose their slash here, so "/proc/uptime" becomes "proc/uptime"
  // below the directory.
  void write(const std::string& path, const std::string& text) { root_.write(path.substr(1), text); }
  // An empty executable file: only its existence counts, the runner answers for it.
  void program(const std::string& path) {
    write(path, "");
    chmod(root_.file(path.substr(1)).c_str(), 0755);
  }
  // With an empty argument this is the bare prefix, which the program test strips from command
  // lines.
  std::string path(const std::string& absolute) const { return root_.path() + absolute; }

 private:
  TempDir root_;
};

class SystemDetailsTest : public ManagementDatabaseSuite {
 protected:
  static SettingsDatabase& settings() { return *SettingsDatabase::instance(); }

  // The 5050 reply to a 5049 request, through the table as the loop reads it.
  json requestDetails(std::string* log = nullptr) {
    TlsPair tls(certificates());
    int ignored = 0;
    std::vector<int> results;
    if (log != nullptr) testing::internal::CaptureStderr();
    // The request is a header alone: 0xb9 0x13 is type 5049, the length is 0 and the checksum is
    // 0xb9 + 0x13 = 0xcc. The literal needs its explicit length because of the zero bytes.
    const std::string sent = tls.exchange(
        std::string("\xb9\x13\x00\x00\x00\x00\xcc", 7),
        [&](SSL* client) {
          results = dispatchPackets(client, 1);
          return 0;
        },
        &ignored);
    if (log != nullptr) *log = testing::internal::GetCapturedStderr();
    // One packet was dispatched, and 0 is the result of a handler that did its work.
    EXPECT_EQ(results, std::vector<int>{0});
    std::string rest;
    const std::vector<SentPacket> packets = splitPackets(sent, &rest);
    // Bytes left over would mean that the length in the reply's header does not cover its body.
    EXPECT_EQ(rest, "");
    // ASSERT macros work only in functions that return void, so the failure is added by hand. The
    // null value returned is not an object, which callers can test.
    if (packets.size() != 1) {
      ADD_FAILURE() << "expected one reply, got " << packets.size();
      return json();
    }
    EXPECT_EQ(packets[0].header.type, 5050);
    // Recomputed from the received header, so a wrong length or type under a valid-looking
    // checksum is noticed.
    EXPECT_EQ(packets[0].header.checksum, checksumPacketHeader(packets[0].header));
    return json::parse(packets[0].body);
  }
};

// Every member is there with its type, the fixed ones with their values, and on this machine the
// facts agree with what the system says through other roads.
TEST_F(SystemDetailsTest, DetailsOfThisMachineHaveEveryMemberAndAgreeWithTheSystem) {
  // These settings come back unchanged in the reply, which ties each member to the setting it is
  // read from.
  settings().setInt("private.managedConfigTimestamp", 1765000000, true);
  settings().setInt("EDR.Status", 3, true);
  settings().setString("EDR.CurlResult", "28", true);
  settings().setInt("private.TotalMalwaresFound", 4, true);
  settings().setString("private.LastMalwareName", "Eicar", true);
  // Read before the request and once more after it, so the reported uptime has to lie between the
  // two.
  const std::string uptimeBefore = firstLine("/proc/uptime");
  const json details = requestDetails();
  ASSERT_TRUE(details.is_object());

  const struct Member {
    const char* name;
    json::value_t type;
  } members[] = {
      {"currentComputerName", json::value_t::string},
      {"currentUserName", json::value_t::string},
      {"osName", json::value_t::string},
      {"dbVer1", json::value_t::number_unsigned},
      {"dbVer2", json::value_t::number_unsigned},
      {"dbTimestamp", json::value_t::number_unsigned},
      {"guardsActive", json::value_t::number_integer},
      {"isOnBattery", json::value_t::number_integer},
      {"lastActionOnMalware", json::value_t::number_integer},
      {"lastAlertDate", json::value_t::number_integer},
      {"lastFullScan", json::value_t::number_integer},
      {"lastMalwareName", json::value_t::string},
      {"lastUpdateDate", json::value_t::number_integer},
      {"osBuild", json::value_t::number_integer},
      {"prodVer1", json::value_t::number_integer},
      {"prodVer2", json::value_t::number_integer},
      {"scanStatResetDate", json::value_t::number_integer},
      {"settingsChangeDate", json::value_t::number_integer},
      {"totMalwaresDetected", json::value_t::number_integer},
      {"totalScannedFiles", json::value_t::number_integer},
      {"upTime", json::value_t::number_integer},
      {"identifier", json::value_t::string},
      {"macAddress", json::value_t::string},
      {"x64OS", json::value_t::boolean},
      {"ProcessorInfo", json::value_t::string},
      {"InsideVMWare", json::value_t::boolean},
      {"TotalphysicalMemory", json::value_t::number_unsigned},
      {"systemType", json::value_t::string},
      {"systemDriveFreeSpace", json::value_t::number_unsigned},
      {"systemDriveTotalSpace", json::value_t::number_unsigned},
      {"configTimestamp", json::value_t::number_integer},
      {"fullComputerName", json::value_t::string},
      {"networkinfo", json::value_t::object},
      {"primaryIPv4", json::value_t::string},
      {"primaryIPv4Subnet", json::value_t::string},
      {"edrStatus", json::value_t::number_integer},
      {"edrCurlResult", json::value_t::string},
  };
  for (const Member& member : members) {
    // Has to stop the test: reading a missing key of a const object with [] is undefined
    // behaviour.
    ASSERT_TRUE(details.contains(member.name)) << member.name;
    // Non-negative integers read back as unsigned; both integer kinds count as integers.
    const json& value = details[member.name];
    if (member.type == json::value_t::number_integer || member.type == json::value_t::number_unsigned)
      EXPECT_TRUE(value.is_number_integer()) << member.name;
    else
      EXPECT_EQ(value.type(), member.type) << member.name;
  }

  EXPECT_EQ(details["prodVer1"], 196610);
  EXPECT_EQ(details["prodVer2"], 328031);
  EXPECT_EQ(details["configTimestamp"], 1765000000);
  EXPECT_EQ(details["edrStatus"], 3);
  EXPECT_EQ(details["edrCurlResult"], "28");
  EXPECT_EQ(details["totMalwaresDetected"], 4);
  EXPECT_EQ(details["lastMalwareName"], "Eicar");
  EXPECT_EQ(details["identifier"].get<std::string>().size(), 32u);
  // Twelve characters leave no room for separators, unlike gatewayMacAddress, which keeps its
  // colons.
  EXPECT_EQ(details["macAddress"].get<std::string>().size(), 12u);
  EXPECT_EQ(details["systemType"], details["InsideVMWare"].get<bool>() ? "VM" : "Desktop");

  char host[256] = {};
  // A name that is cut off may come without a terminator. The zeroed array and the size less one
  // keep the last byte 0.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(details["currentComputerName"], host);
  EXPECT_EQ(details["fullComputerName"], host);

  utsname names{};
  uname(&names);
  EXPECT_EQ(details["x64OS"], std::string(names.machine) == "x86_64");
  std::string model;
  std::ifstream cpuinfo("/proc/cpuinfo");
  // Stops at the first processor. The value starts two characters after the colon position, past
  // the colon and one space. Without such a line the model stays empty, and so must the member.
  for (std::string line; model.empty() && std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
  EXPECT_EQ(details["ProcessorInfo"], model);

  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  // f_blocks counts in units of f_frsize, not of f_bsize.
  EXPECT_EQ(details["systemDriveTotalSpace"], static_cast<std::uint64_t>(root.f_frsize) * root.f_blocks);
  // f_bavail is the space open to ordinary users; f_bfree would also count the blocks reserved for
  // root.
  const double free = static_cast<double>(root.f_frsize) * root.f_bavail;
  // Other processes may write to the disk between the two readings, so a difference of 256 MiB is
  // allowed.
  EXPECT_NEAR(details["systemDriveFreeSpace"].get<double>(), free, 256.0 * 1024 * 1024);
  struct sysinfo memory {};
  ASSERT_EQ(sysinfo(&memory), 0);
  // totalram counts in units of mem_unit bytes, which need not be 1.
  EXPECT_EQ(details["TotalphysicalMemory"], static_cast<std::uint64_t>(memory.totalram) * memory.mem_unit);

  // Uptime, not idle time: between the first numbers read before and after.
  const long long before = std::atoll(uptimeBefore.c_str());
  const long long after = std::atoll(firstLine("/proc/uptime").c_str());
  EXPECT_GE(details["upTime"].get<long long>(), before);
  EXPECT_LE(details["upTime"].get<long long>(), after);

  // The kernel gives this size in units of 512 bytes, whatever the sector size of the disk.
  const std::string size = firstLine("/sys/block/sda/size");
  if (size.empty())
    EXPECT_FALSE(details.contains("mainHddSize"));
  else
    EXPECT_EQ(details["mainHddSize"], std::strtoull(size.c_str(), nullptr, 10) * 512);
}

// A machine of captured files: first numbers taken, the size file in 512-byte units, members
// absent and logged where their files are missing, and versions from the bundle header.
TEST_F(SystemDetailsTest, FactsFromCapturedFilesAndMissingOnes) {
  FakeRoot root;
  root.write("/proc/uptime", "350735.47 234388.90\n");
  root.write("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
             "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  root.write("/proc/net/arp",
             "IP address       HW type     Flags       HW address            Mask     Device\n"
             "192.168.1.10     0x1         0x2         52:54:00:aa:bb:cc     *        eth1\n"
             "192.168.1.1      0x1         0x2         52:54:00:12:34:56     *        eth1\n");
  // The value to fall back on while no bundle file can be read; set before the request that needs
  // it.
  signatureBundleVersion = 77;

  std::string log;
  json details = requestDetails(&log);
  EXPECT_EQ(details["upTime"], 350735);
  EXPECT_FALSE(details.contains("mainHddSize"));
  EXPECT_FALSE(details.contains("motherboardName"));
  EXPECT_TRUE(contains(log, "| ERROR | couldnt open `/sys/block/sda/queue/hw_sector_size`\n")) << log;
  EXPECT_TRUE(contains(log, "| ERROR | couldnt open `/sys/block/sda/size`\n")) << log;
  EXPECT_TRUE(
      contains(log, "| ERROR | couldnt open `/sys/class/dmi/id/board_vendor` or `/sys/class/dmi/id/board_name` \n"))
      << log;
  // No bundle: the versions are 0 and the timestamp the last one known.
  EXPECT_EQ(details["dbVer1"], 0);
  EXPECT_EQ(details["dbVer2"], 0);
  EXPECT_EQ(details["dbTimestamp"], 77);
  EXPECT_EQ(details["networkinfo"]["gateway"], 16885952);
  EXPECT_EQ(details["networkinfo"]["gatewayMacAddress"], "52:54:00:12:34:56");
  // No program exists under this root, so none ran.
  EXPECT_EQ(details["x64OS"], false);
  EXPECT_EQ(details["currentUserName"], "");
  EXPECT_EQ(details["ProcessorInfo"], "");

  // 1000 units of 512 bytes make the 512000 expected below. Using the 4096 from the other file
  // would give 4096000.
  root.write("/sys/block/sda/size", "1000\n");
  root.write("/sys/block/sda/queue/hw_sector_size", "4096\n");
  root.write("/sys/class/dmi/id/board_vendor", "Acme\n");
  // Only the first line may end up in the board's name.
  root.write("/sys/class/dmi/id/board_name", "B-1\nsecond line\n");
  // The time, 5 and 6 come back as dbTimestamp, dbVer1 and dbVer2.
  const std::vector<uint8_t> bundle = rawUnsignedBundle({1, 2, 3}, -1, 1765432100u, 5, 6);
  root.write("/etc/vexo/vexo_003.dat", std::string(bundle.begin(), bundle.end()));
  // Replaces the old log, so the check for "couldnt open" sees the second request alone.
  details = requestDetails(&log);
  EXPECT_EQ(details["mainHddSize"], 512000);
  EXPECT_EQ(details["motherboardName"], "Acme (B-1)");
  EXPECT_FALSE(contains(log, "couldnt open")) << log;
  EXPECT_EQ(details["dbVer1"], 5);
  EXPECT_EQ(details["dbVer2"], 6);
  EXPECT_EQ(details["dbTimestamp"], 1765432100u);
  // Reading the header also updates the global version, which replaces the 77 from above.
  EXPECT_EQ(signatureBundleVersion.load(), 1765432100u);
}

// Programs run only where their file exists, the first of two paths first, without a shell; what
// they print is cut as the members need.
TEST_F(SystemDetailsTest, ProgramOutputsAreCutAsTheMembersNeed) {
  // Lists the programs that exist, what each prints, the three members expected, and the commands
  // that must have run, in order. The preferred path differs by program: /bin comes first for who,
  // /usr/bin for uname and cat. The user name ends at the first space, control character or
  // non-ASCII byte, so "rémi" gives "r". The machine name must match whole, so "x86_64 " with its
  // space does not count, and "model name:x" without the tab gives no processor.
  const struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::vector<std::string> who, uname, cat;
    const char* user;
    bool x64;
    const char* processor;
    std::vector<std::string> ran;
  } cases[] = {
      {"first paths",
       {"/bin/who", "/usr/bin/who", "/usr/bin/uname", "/bin/uname", "/usr/bin/cat", "/bin/cat"},
       {"alice    pts/0        2026-12-14 10:00 (10.0.0.2)", "bob pts/1"},
       {"x86_64"},
       {"processor\t: 0", "vendor_id\t: Vendor", "model name\t: Test CPU @ 2.00GHz", "model name\t: Second"},
       "alice",
       true,
       "Test CPU @ 2.00GHz",
       {"/bin/who", "/usr/bin/uname -m", "/usr/bin/cat /proc/cpuinfo"}},
      {"second paths",
       {"/usr/bin/who", "/bin/uname", "/bin/cat"},
       {"r\xc3\xa9mi pts/0"},
       {"aarch64"},
       {"model name:x"},
       "r",
       false,
       "",
       {"/usr/bin/who", "/bin/uname -m", "/bin/cat /proc/cpuinfo"}},
      {"control character ends the user",
       {"/bin/who", "/usr/bin/uname"},
       {"carol\tpts/0"},
       {"x86_64 "},
       {},
       "carol",
       false,
       "",
       {"/bin/who", "/usr/bin/uname -m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so programs from the case before do not exist any more and its
    // runner is gone.
    FakeRoot root;
    for (const std::string& program : c.programs) root.program(program);
    std::mutex mutex;
    std::vector<std::string> ran;
    const std::string prefix = root.path("");
    setProgramRunner([&](const std::vector<std::string>& argv) -> std::vector<std::string> {
      // Removes the temporary prefix, so the lines compare with plain paths such as "/bin/who".
      // The arguments need it too, because /proc/cpuinfo is also looked up below the root. It also
      // keeps the directory's own name out of the searches that follow.
      std::string line = argv[0].rfind(prefix, 0) == 0 ? argv[0].substr(prefix.size()) : argv[0];
      for (std::size_t n = 1; n < argv.size(); ++n)
        line += " " + (argv[n].rfind(prefix, 0) == 0 ? argv[n].substr(prefix.size()) : argv[n]);
      std::lock_guard<std::mutex> lock(mutex);
      if (line.find("who") != std::string::npos) {
        ran.push_back(line);
        return c.who;
      }
      if (line.find("uname") != std::string::npos) {
        ran.push_back(line);
        return c.uname;
      }
      if (line.find("cat") != std::string::npos) {
        ran.push_back(line);
        return c.cat;
      }
      // Other programs get an empty output and are not recorded, so they do not disturb the
      // expected list.
      return {};
    });
    const json details = requestDetails();
    EXPECT_EQ(details["currentUserName"], c.user);
    EXPECT_EQ(details["x64OS"], c.x64);
    EXPECT_EQ(details["ProcessorInfo"], c.processor);
    // Compares the order as well, and shows that a program without a file was never started: the
    // last case has no cat.
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(SystemDetailsTest, GuardsActiveCountsDeviceControlAndAnExistingOnAccessGuard) {
  // In these rows 1 is always set, 16 is added when DC.Active is exactly 1, and 4 when a guard
  // both exists and is on. All three give 1 + 16 + 4 = 21, while DC.Active = 2 or a guard that is
  // on but does not exist adds nothing.
  const struct Case {
    int deviceControl, hasGuard, guardOn, bits;
  } cases[] = {
      {0, 1, 0, 1}, {0, 1, 1, 5}, {1, 1, 0, 17}, {1, 1, 1, 21}, {1, 0, 1, 17}, {2, 1, 0, 1}, {0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deviceControl << c.hasGuard << c.guardOn);
    settings().setInt("DC.Active", c.deviceControl, true);
    settings().setInt("private.SG.HasSupportedOnAccessSolution", c.hasGuard, true);
    settings().setInt("SG.Active", c.guardOn, true);
    EXPECT_EQ(guardsActiveBits(), c.bits);
  }
}

// Per card its IPv4 then its IPv6 address, both with the card's hardware address; the first
// card with an IPv4 address is the primary one.
TEST_F(SystemDetailsTest, NetworkCardsGiveOneAddressEntryPerAddress) {
  // Has both kinds of address, so it must give two entries with the same hardware address.
  NetworkCard both;
  both.name = "eth0";
  both.macAddress = "52:54:00:12:34:56";
  both.ipv4Address = "192.168.1.10";
  both.ipv4WithPrefix = "192.168.1.10/24";
  both.ipv6Address = "fe80::5054:ff:fe12:3456";
  // Passed first to show that a card without an IPv4 address is skipped in the choice of the
  // primary one.
  NetworkCard onlyV6;
  onlyV6.macAddress = "52:54:00:00:00:01";
  onlyV6.ipv6Address = "fd00::1";
  NetworkCard onlyV4;
  onlyV4.macAddress = "52:54:00:00:00:02";
  onlyV4.ipv4Address = "10.0.0.5";
  onlyV4.ipv4WithPrefix = "10.0.0.5/8";

  json details = json::object();
  addNetworkDetails(details, {onlyV6, both, onlyV4}, 16885952);
  // Four objects in an array, in the order of the cards. The lists of name and value pairs become
  // objects, and the outer list stays an array because its elements are not such pairs.
  const json expected = {
      {{"strIP", "fd00::1"}, {"macAddress", "52:54:00:00:00:01"}, {"isIPv4", false}, {"isIPv6", true}},
      {{"strIP", "192.168.1.10"}, {"macAddress", "52:54:00:12:34:56"}, {"isIPv4", true}, {"isIPv6", false}},
      {{"strIP", "fe80::5054:ff:fe12:3456"}, {"macAddress", "52:54:00:12:34:56"}, {"isIPv4", false}, {"isIPv6", true}},
      {{"strIP", "10.0.0.5"}, {"macAddress", "52:54:00:00:00:02"}, {"isIPv4", true}, {"isIPv6", false}},
  };
  EXPECT_EQ(details["networkinfo"]["otherIPs"], expected);
  EXPECT_EQ(details["networkinfo"]["gateway"], 16885952);
  EXPECT_EQ(details["primaryIPv4"], "192.168.1.10");
  // The member holds the address together with its prefix length, not a mask.
  EXPECT_EQ(details["primaryIPv4Subnet"], "192.168.1.10/24");

  details = json::object();
  // With no cards the members are still there, empty or 0, so a receiver need not test for them.
  addNetworkDetails(details, {}, 0);
  EXPECT_EQ(details["networkinfo"], (json{{"gateway", 0}, {"gatewayMacAddress", ""}, {"otherIPs", json::array()}}));
  EXPECT_EQ(details["primaryIPv4"], "");
  EXPECT_EQ(details["primaryIPv4Subnet"], "");
}

// 5047 version 1 gets the machine's installed packages (those dpkg-query lists as present); any
// other version gets no reply and the packet after it is read as usual.
TEST_F(SystemDetailsTest, InventoryAnswersVersionOneOnly) {
  // The four bytes of the number as they lie in memory, which is how a version travels after the
  // header.
  const auto version = [](std::int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  // Placed behind each request to show that the version was consumed: bytes left unread would be
  // taken for the start of this packet.
  const std::string next = packetBytes(5038, 0);
  // The answer to 5038 ends with this number, so the 9 can be recognised at the end of the stream.
  settings().setInt("private.managedConfigTimestamp", 9, true);
  const struct Case {
    std::int32_t version;
    std::vector<std::int16_t> replies;
    const char* logged;
  } cases[] = {
      {1, {5048, 5039}, ""},
      {2, {5039}, "| ERROR | Get System Details: bad version from server!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TlsPair tls(certificates());
    int ignored = 0;
    std::vector<int> results;
    testing::internal::CaptureStderr();
    const std::string sent = tls.exchange(
        packetBytes(5047, 0, version(c.version)) + next,
        [&](SSL* client) {
          results = dispatchPackets(client, 2);
          return 0;
        },
        &ignored);
    const std::string log = testing::internal::GetCapturedStderr();
    // A version that is refused still counts as handled, so the connection goes on.
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    EXPECT_TRUE(contains(log, c.logged)) << log;
    EXPECT_FALSE(contains(log, "Failed to get installed packages")) << log;
    std::string rest;
    const std::vector<SentPacket> packets = splitPackets(sent, &rest);
    std::vector<std::int16_t> types;
    for (const SentPacket& packet : packets) types.push_back(packet.header.type);
    EXPECT_EQ(types, c.replies);
    // The four bytes after the 5039 header are not counted in its length, so splitting leaves them
    // over.
    EXPECT_EQ(rest, version(9));
    if (c.version == 1) {
      const json inventory = json::parse(packets[0].body);
      EXPECT_EQ(inventory["version"], 1);
      EXPECT_EQ(inventory["devices"], json::array());
      // A multiset ignores order but counts repeats, since one package may be installed for
      // several architectures under the same name and version.
      std::multiset<std::string> listed;
      for (const json& application : inventory["applications"])
        listed.insert(application["displayName"].get<std::string>() + " " +
                      application["displayVersion"].get<std::string>());
      std::multiset<std::string> present;
      // The single quotes keep the shell from expanding ${...}, and the doubled backslash lets
      // dpkg-query see \n and end each line itself.
      std::istringstream lines(
          commandOutput("dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Version}\\n' 2>/dev/null"));
      // The status takes three characters and a space follows, so in "ii  bash 1.0" the name
      // starts at index 4. The second letter is the current state: n is not installed, and c means
      // that only configuration files remain.
      for (std::string line; std::getline(lines, line);)
        if (line.size() > 4 && line[1] != 'n' && line[1] != 'c') present.insert(line.substr(4));
      EXPECT_EQ(listed, present);
      // Two empty lists would also be equal, so this demands that something was compared; the test
      // needs a machine with dpkg packages.
      EXPECT_FALSE(listed.empty());
    }
  }

  TlsPair tls(certificates());
  // Fewer than the four bytes of a version arrive before the close.
  ASSERT_TRUE(tls.serverSends("\x01\x00"));
  tls.serverCloses();
  // Calls the handler directly with a header, as if the loop had just read it. A version cut short
  // gives 1, unlike the 0 for a version that was read and refused.
  EXPECT_EQ(findPacketHandler(5047)(tls.client, makePacketHeader(5047, 0)), 1);
}

}  // namespace
