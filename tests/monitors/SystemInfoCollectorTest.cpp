#include "monitors/SystemInfoCollector.h"

#include "common/SilentMountChecks.h"
#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace {

using nlohmann::json;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The "free -b" figures of one row ("Mem:" or "Swap:"): total, used, free.
std::vector<uint64_t> freeRow(const std::string& row) {
  std::istringstream lines(commandOutput("free -b"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(row, 0) != 0) continue;
    std::istringstream words(line.substr(row.size()));
    std::vector<uint64_t> values;
    for (uint64_t value; words >> value;) values.push_back(value);
    return values;
  }
  return {};
}

TEST(SystemInfoOnThisMachine, ProcessorMemoryHostAndOs) {
  CpuInformation cpu;
  ASSERT_TRUE(getCpuInformation(&cpu));
  EXPECT_EQ(cpu.cores, std::stoi(commandOutput("nproc --all")));
  EXPECT_EQ(cpu.modelName, trimmed(commandOutput("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: //'")));
  EXPECT_EQ(cpu.vendorId, trimmed(commandOutput("grep -m1 '^vendor_id' /proc/cpuinfo | sed 's/^[^:]*: //'")));
  EXPECT_FALSE(getCpuInformation(nullptr));

  MemoryInformation memory;
  ASSERT_TRUE(getMemoryInformation(&memory));
  const auto mem = freeRow("Mem:");
  const auto swap = freeRow("Swap:");
  ASSERT_GE(mem.size(), 3u);
  ASSERT_GE(swap.size(), 3u);
  EXPECT_EQ(memory.memoryTotal, mem[0]);
  EXPECT_EQ(memory.swapTotal, swap[0]);
  EXPECT_EQ(memory.swapFree, swap[2]);
  EXPECT_GT(memory.memoryFree, 0u);
  EXPECT_LE(memory.memoryFree, memory.memoryTotal);
  EXPECT_FALSE(getMemoryInformation(nullptr));

  EXPECT_EQ(getHostName(), trimmed(commandOutput("hostname")));

  OsInformation os;
  ASSERT_TRUE(getOsInformation(&os));
  EXPECT_FALSE(getOsInformation(nullptr));
  EXPECT_EQ(os.hostName, getHostName());
  const std::string machine = trimmed(commandOutput("uname -m"));
  EXPECT_EQ(os.isX64, machine == "x86_64" || machine == "amd64");
  EXPECT_EQ(os.identifier.size(), 32u);
  EXPECT_EQ(os.macAddress.size(), 12u);
  EXPECT_EQ(os.identifier.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const bool vm = commandOutput("grep -m1 '^flags' /proc/cpuinfo").find(" hypervisor") != std::string::npos;
  EXPECT_EQ(os.systemType, vm ? "VM" : "Desktop");
  const int64_t uptime = std::stoll(commandOutput("cut -d. -f1 /proc/uptime"));
  EXPECT_NEAR(static_cast<double>(os.uptime), static_cast<double>(uptime), 2.0);
  struct stat lostFound {};
  EXPECT_EQ(os.installTime, stat("/lost+found", &lostFound) == 0 ? lostFound.st_ctime : 0);
}

TEST(SystemInfoOnThisMachine, MountedPointsEqualFindmnt) {
  std::vector<MountedPoint> points;
  getMountedPoints(&points);
  std::vector<std::string> expected;
  std::istringstream lines(commandOutput("findmnt -rn -o TARGET -t ext4,ext3,xfs,btrfs"));
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  if (expected.empty()) expected.push_back("/");
  std::vector<std::string> got;
  for (const MountedPoint& point : points) got.push_back(point.path);
  EXPECT_EQ(got, expected);
  // Total bytes as "stat -f" shows them: block size times blocks.
  const MountedPoint& first = points.front();
  const std::string sizes = commandOutput("stat -f -c '%s %b %a' '" + first.path + "'");
  std::istringstream words(sizes);
  uint64_t blockSize = 0, blocks = 0, available = 0;
  words >> blockSize >> blocks >> available;
  EXPECT_EQ(first.total, blockSize * blocks);
  EXPECT_GT(first.total, 0u);
  EXPECT_LE(first.free, first.total);
}

TEST(SystemInfoFromFixtures, ProcessorsMountsAndUptime) {
  ScratchDirectory root;
  std::string cpuinfo;
  for (int i = 0; i < 8; ++i)
    cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: VendorX\nmodel name\t:\n\n";
  root.write("proc/cpuinfo", cpuinfo);
  root.write("proc/mounts",
             "/dev/sda1 / ext4 rw 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "/dev/sdb1 /srv\\040data ext4 rw 0 0\n");
  root.write("proc/uptime", "12345.99 100.00\n");
  SystemFixtureScope scope(root.path());

  CpuInformation cpu;
  ASSERT_TRUE(getCpuInformation(&cpu));
  EXPECT_EQ(cpu.cores, 8);
  EXPECT_EQ(cpu.vendorId, "VendorX");
  EXPECT_EQ(cpu.modelName, "");  // the line ends at its colon
  ASSERT_TRUE(getCpuInformation(&cpu));
  EXPECT_EQ(cpu.cores, 16);

  std::vector<MountedPoint> points(1);
  getMountedPoints(&points);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1].path, "/");
  EXPECT_EQ(points[2].path, "/srv data");
  EXPECT_EQ(points[2].total, 0u);  // no such directory: statvfs fails

  root.write("proc/mounts", "tmpfs /run tmpfs rw 0 0\nproc /proc proc rw 0 0\n");
  points.clear();
  getMountedPoints(&points);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].path, "/");
  EXPECT_GT(points[0].total, 0u);
  std::filesystem::remove(root.file("proc/mounts"));
  points.clear();
  getMountedPoints(&points);
  ASSERT_EQ(points.size(), 1u);

  OsInformation os;
  ASSERT_TRUE(getOsInformation(&os));
  EXPECT_EQ(os.uptime, 12345);
  EXPECT_EQ(os.installTime, 0);
  std::filesystem::create_directories(root.file("lost+found"));
  struct stat facts {};
  ASSERT_EQ(stat(root.file("lost+found").c_str(), &facts), 0);
  ASSERT_TRUE(getOsInformation(&os));
  EXPECT_EQ(os.installTime, facts.st_ctime);

  std::filesystem::remove(root.file("proc/cpuinfo"));
  CpuInformation untouched;
  EXPECT_FALSE(getCpuInformation(&untouched));
  EXPECT_EQ(untouched.cores, 0);
}

// A listed mount point that a FUSE file system a user serves has come to cover (over a user's
// own stick, say) is never asked for its space: its figures stay 0.
TEST(SystemInfoFromFixtures, APointAUsersMountCoversHasNoSpace) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDirectory root;
  const std::string stick = root / "media/stick", plain = root / "srv";
  std::filesystem::create_directories(stick);
  std::filesystem::create_directories(plain);
  root.write("proc/mounts", "/dev/sdz1 " + stick + " ext4 rw 0 0\n/dev/vdz " + plain + " ext4 rw 0 0\n");
  SystemFixtureScope scope(root.path());
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"space of the listed points", [&]() -> std::string {
         std::vector<MountedPoint> points;
         getMountedPoints(&points);
         if (points.size() != 2 || points[0].path != stick || points[1].path != plain) return "points listed";
         if (points[0].total != 0 || points[0].free != 0) return "space of the covered point";
         return points[1].total > 0 ? "" : "no space of the plain point";
       }}};
  for (const std::string& failure : runBesideSilentMounts({{stick}}, checks)) ADD_FAILURE() << failure;
}

TEST(SystemInfoDocument, MembersOfEachRecord) {
  json document = {{"stale", 1}};
  systemInfoToJson(document);
  EXPECT_FALSE(document.contains("stale"));
  EXPECT_EQ(document["cpuInformation"]["cores"], std::stoi(commandOutput("nproc --all")));
  EXPECT_TRUE(document["cpuInformation"].contains("modelName"));
  EXPECT_TRUE(document["cpuInformation"].contains("vendorId"));
  const auto swap = freeRow("Swap:");
  ASSERT_GE(swap.size(), 3u);
  EXPECT_EQ(document["memoryInformation"]["swapTotal"], swap[0]);
  EXPECT_EQ(document["memoryInformation"]["swapFree"], swap[2]);
  for (const char* key : {"memoryTotal", "memoryFree"})
    EXPECT_TRUE(document["memoryInformation"][key].is_number_unsigned()) << key;
  const json& os = document["osInformation"];
  for (const char* key : {"osName", "hostName", "macAddress", "identifier", "SystemType", "isX64", "uptime"})
    EXPECT_TRUE(os.contains(key)) << key;
  EXPECT_EQ(os.size(), 7u);
  EXPECT_EQ(os["hostName"], getHostName());
  std::vector<NetworkCard> cards;
  getNetworkCards(cards);
  ASSERT_EQ(document["networkCards"].size(), cards.size());
  for (size_t i = 0; i < cards.size(); ++i)
    EXPECT_EQ(document["networkCards"][i], (json{{"interfaceName", cards[i].name},
                                                 {"state", cards[i].operState},
                                                 {"macAddress", cards[i].macAddress},
                                                 {"ipAddress", cards[i].ipv4Address},
                                                 {"maximumTransmissionUnit", cards[i].mtu}}));
  ASSERT_FALSE(document["mountedPoints"].empty());
  for (const json& point : document["mountedPoints"]) EXPECT_EQ(point.size(), 3u);
}

TEST(SystemInfoCollector, CollectsAllAndRefreshStartsAfresh) {
  SystemInfoCollector collector;
  const int32_t cores = collector.cpu.cores;
  const size_t mounts = collector.mountedPoints.size();
  EXPECT_GT(cores, 0);
  EXPECT_GT(collector.memory.memoryTotal, 0u);
  EXPECT_FALSE(collector.os.hostName.empty());
  EXPECT_FALSE(collector.mountedPoints.empty());
  EXPECT_FALSE(SystemInfoCollector::refresh(&collector));
  EXPECT_EQ(collector.cpu.cores, cores);
  EXPECT_EQ(collector.mountedPoints.size(), mounts);
  EXPECT_FALSE(SystemInfoCollector::refresh(nullptr));
}

}  // namespace
