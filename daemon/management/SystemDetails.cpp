/*
 * Gathers a snapshot of the machine as JSON and answers two management requests, one for system
 * details and one for the installed packages. The facts come from system files, the output of
 * small programs, system calls and the settings store, and are collected anew for each request.
 * buildSystemDetails fills a single object, passing it to helpers for signatures, disks and
 * network. Several sources may fail without stopping the reply: their members are then empty, zero
 * or left out. Building the details can also update the shared signatureBundleVersion.
 */
#include "management/SystemDetails.h"

#include "foundation/CommandRunner.h"
#include "foundation/Log.h"
#include "foundation/MachineIdentity.h"
#include "foundation/OsDescription.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "monitors/SocketTables.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/SystemInfoCollector.h"
#include "transfer/ExactTransfer.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"
#include "signatures/SignatureBundle.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <arpa/inet.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// 3.2 and build 5.351, each as high word and low word.
constexpr std::int32_t kProductVersion = 3 * 65536 + 2;
constexpr std::int32_t kProductBuild = 5 * 65536 + 351;

void logCouldNotOpen(const char* what) { std::fprintf(stderr, "%s | ERROR | couldnt open %s\n", logTimestamp(), what); }

// The first line of a system file; false when it cannot be read.
bool firstLineOf(const char* path, std::string& line) {
  if (!readSystemFile(path, line, 65536)) return false;
  // Cuts at the first carriage return or line feed, so "8192\n" becomes "8192"; text without
  // either is kept whole.
  line.resize(line.find_first_of("\r\n") == std::string::npos ? line.size() : line.find_first_of("\r\n"));
  return true;
}

// What the first of the programs that exists prints; nothing when none exists.
std::vector<std::string> programOutput(std::initializer_list<const char*> programs,
                                       std::vector<std::string> arguments) {
  for (const char* program : programs) {
    const std::string path = systemPath(program);
    // Only a missing or non-executable program leads to the next one. Once a program is run its
    // output is final, even when it is empty.
    if (access(path.c_str(), X_OK) != 0) continue;
    // The path becomes the first element, ahead of the caller's arguments. The function returns
    // right after, so it is inserted once at most.
    arguments.insert(arguments.begin(), path);
    return runProgramLines(arguments);
  }
  return {};
}

std::string firstProgramLine(std::initializer_list<const char*> programs, std::vector<std::string> arguments) {
  const std::vector<std::string> lines = programOutput(programs, std::move(arguments));
  return lines.empty() ? std::string() : lines.front();
}

// Two digits for each byte, leading zero included: the bytes 0x0A and 0xF3 give "0AF3", so the
// text is always twice as long as the input.
std::string upperHex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t n = 0; n < count; ++n) {
    text += digits[bytes[n] >> 4];
    text += digits[bytes[n] & 15];
  }
  return text;
}

// The user of the first "who" line: the text before its first space, control character or byte
// of 128 or more.
std::string currentUserName() {
  const std::string line = firstProgramLine({"/bin/who", "/usr/bin/who"}, {});
  // As signed char, bytes of 128 or more are negative and fail the same comparison as spaces and
  // control characters. "root     tty1" gives "root"; an empty line, as when nobody is logged in,
  // gives an empty name.
  std::size_t end = 0;
  while (end < line.size() && static_cast<signed char>(line[end]) > 32) ++end;
  return line.substr(0, end);
}

// The first "model name" line decides, since the file repeats it for each logical processor. A
// file without such a line gives an empty name.
std::string processorName() {
  for (const std::string& line : programOutput({"/usr/bin/cat", "/bin/cat"}, {systemPath("/proc/cpuinfo")})) {
    if (line.find("model name") == std::string::npos) continue;
    const std::size_t colon = line.find(':');
    // Skips the colon and the space after it. The length check keeps substr from throwing when the
    // line ends at the colon; the name is then empty.
    return colon != std::string::npos && colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
  }
  return {};
}

bool hypervisorPresent() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Bit 31 of ECX in CPUID leaf 1 is the one hypervisors set for their guests; physical processors
  // report it as 0.
  return (ecx & (1u << 31)) != 0;
#else
  return false;
#endif
}

// The seconds since boot: the integer part of the first number of "/proc/uptime" (the second
// is the time the processors spent idle).
std::int64_t uptimeSeconds() {
  std::string line;
  if (!firstLineOf("/proc/uptime", line)) return 0;
  // Parsing stops at the decimal point, so "12345.67 99999.10" gives 12345.
  return std::strtoll(line.c_str(), nullptr, 10);
}

void addDiskDetails(nlohmann::json& details) {
  struct statvfs facts {};
  if (statvfs(systemPath("/").c_str(), &facts) == 0) {
    // Widened before multiplying, since the product can pass 32 bits: 4096-byte fragments times
    // 2000000 are 8192000000 bytes. f_bavail leaves out the blocks reserved for root, so total
    // minus free is more than what files occupy.
    details["systemDriveFreeSpace"] = static_cast<std::uint64_t>(facts.f_frsize) * facts.f_bavail;
    details["systemDriveTotalSpace"] = static_cast<std::uint64_t>(facts.f_frsize) * facts.f_blocks;
  } else {
    // The two space members are always present, unlike mainHddSize and motherboardName, which are
    // left out when their files cannot be read.
    details["systemDriveFreeSpace"] = 0;
    details["systemDriveTotalSpace"] = 0;
  }

  std::string line;
  // The sector size is looked at only to report a disk that is not there: the size file
  // counts 512-byte units whatever the sectors are.
  if (!firstLineOf("/sys/block/sda/queue/hw_sector_size", line))
    logCouldNotOpen("`/sys/block/sda/queue/hw_sector_size`");
  // A size file holding 976773168 gives 500107862016 bytes. Only sda is looked at.
  if (firstLineOf("/sys/block/sda/size", line))
    details["mainHddSize"] = std::strtoull(line.c_str(), nullptr, 10) * 512;
  else
    logCouldNotOpen("`/sys/block/sda/size`");

  std::string vendor, board;
  // Both files are needed; when either cannot be read the member is not set, so a vendor never
  // appears without its board.
  if (firstLineOf("/sys/class/dmi/id/board_vendor", vendor) && firstLineOf("/sys/class/dmi/id/board_name", board))
    details["motherboardName"] = vendor + " (" + board + ")";
  else
    logCouldNotOpen("`/sys/class/dmi/id/board_vendor` or `/sys/class/dmi/id/board_name` ");
}

void addSignatureVersions(nlohmann::json& details) {
  // The shared version is replaced only when the header could be read. Otherwise dbTimestamp
  // repeats the value held before.
  std::uint32_t fts = 0, fv1 = 0, fv2 = 0;
  if (SignatureBundle::peekHeader(pathToWide(systemPath("/etc/vexo/vexo_003.dat")), &fts, &fv1, &fv2))
    signatureBundleVersion.store(fts);
  details["dbVer1"] = fv1;
  details["dbVer2"] = fv2;
  details["dbTimestamp"] = signatureBundleVersion.load();
}

}  // namespace

// Bit 1 is always set. 16 is added when DC.Active is exactly 1, and 4 when both SG settings are
// non-zero, so everything on gives 1 + 16 + 4 = 21.
std::int32_t guardsActiveBits() {
  SettingsDatabase* settings = SettingsDatabase::instance();
  std::int32_t bits = 1;
  if (settings->getInt("DC.Active", 0) == 1) bits += 16;
  if (settings->getInt("private.SG.HasSupportedOnAccessSolution", 0) != 0 && settings->getInt("SG.Active", 0) != 0)
    bits += 4;
  return bits;
}

// The order of the cards matters: the first with an IPv4 address supplies both primary members, so
// address and subnet belong to the same card. A card with both address families yields two entries
// in otherIPs. Without any IPv4 address the primary members are empty strings.
void addNetworkDetails(nlohmann::json& details, const std::vector<NetworkCard>& cards, std::int32_t gateway) {
  // Starts as an array so that a machine without addresses sends an empty list and not null.
  nlohmann::json others = nlohmann::json::array();
  std::string primary, primarySubnet;
  for (const NetworkCard& card : cards) {
    if (!card.ipv4Address.empty()) {
      others.push_back(
          {{"strIP", card.ipv4Address}, {"macAddress", card.macAddress}, {"isIPv4", true}, {"isIPv6", false}});
      if (primary.empty()) {
        primary = card.ipv4Address;
        primarySubnet = card.ipv4WithPrefix;
      }
    }
    if (!card.ipv6Address.empty())
      others.push_back(
          {{"strIP", card.ipv6Address}, {"macAddress", card.macAddress}, {"isIPv4", false}, {"isIPv6", true}});
  }
  std::string gatewayMac;
  if (gateway != 0) {
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(gateway);
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, dotted, sizeof dotted) != nullptr) gatewayMac = getMacForIp(dotted);
  }
  details["networkinfo"] = {{"gateway", gateway}, {"gatewayMacAddress", gatewayMac}, {"otherIPs", others}};
  details["primaryIPv4"] = primary;
  details["primaryIPv4Subnet"] = primarySubnet;
}

void buildSystemDetails(nlohmann::json& details) {
  // Members already in an object passed in are kept unless set below; a value of another kind is
  // replaced.
  if (!details.is_object()) details = nlohmann::json::object();
  SettingsDatabase* settings = SettingsDatabase::instance();
  const std::string hostName = getHostName();
  details["currentComputerName"] = hostName;
  details["fullComputerName"] = hostName;
  details["currentUserName"] = currentUserName();
  details["osName"] = getOsDescription();
  addSignatureVersions(details);
  details["guardsActive"] = guardsActiveBits();
  details["isOnBattery"] = hasBattery() ? 1 : 0;
  details["lastActionOnMalware"] = settings->getInt("private.LastActionOnMalware", 0);
  details["lastAlertDate"] = 0;
  details["lastFullScan"] = 0;
  details["lastMalwareName"] = settings->getString("private.LastMalwareName", "");
  details["lastUpdateDate"] = 0;
  details["osBuild"] = 0;
  details["prodVer1"] = kProductVersion;
  details["prodVer2"] = kProductBuild;
  details["scanStatResetDate"] = 0;
  details["settingsChangeDate"] = 0;
  details["totMalwaresDetected"] = settings->getInt("private.TotalMalwaresFound", 0);
  details["totalScannedFiles"] = settings->getInt("private.TotalScannedFiles", 0);
  details["upTime"] = uptimeSeconds();

  // Both start zeroed, so bytes the call leaves unset are sent as 00 and not as leftover stack
  // contents.
  MachineIdentity identity{};
  HardwareAddress address{};
  getMachineIdentity(identity, address);
  details["identifier"] = upperHex(identity.data(), identity.size());
  details["macAddress"] = upperHex(address.data(), address.size());

  // Only the exact text "x86_64" counts; a missing uname or another architecture such as "aarch64"
  // gives false.
  details["x64OS"] = firstProgramLine({"/usr/bin/uname", "/bin/uname"}, {"-m"}) == "x86_64";
  details["ProcessorInfo"] = processorName();
  // Asked once, so that InsideVMWare and systemType cannot disagree.
  const bool virtualMachine = hypervisorPresent();
  details["InsideVMWare"] = virtualMachine;
  details["systemType"] = virtualMachine ? "VM" : "Desktop";
  MemoryInformation memory;
  getMemoryInformation(&memory);
  details["TotalphysicalMemory"] = memory.memoryTotal;
  addDiskDetails(details);
  details["configTimestamp"] = settings->getInt("private.managedConfigTimestamp", 0);

  std::vector<NetworkCard> cards;
  getNetworkCards(cards);
  // Without a default route the gateway is 0, which the server reads as none.
  int32_t gateway = 0;
  getDefaultGateway(gateway);
  addNetworkDetails(details, cards, gateway);
  details["edrStatus"] = settings->getInt("EDR.Status", 0);
  details["edrCurlResult"] = settings->getString("EDR.CurlResult", "");
}

// Takes no body from the stream and does not look at the header.
int handleSystemDetailsPacket(SSL* tls, ManagementPacketHeader) {
  nlohmann::json details = nlohmann::json::object();
  buildSystemDetails(details);
  sendJsonPacket(tls, details, 5050);
  return 0;
}

int handleInventoryPacket(SSL* tls, ManagementPacketHeader) {
  std::int32_t version = 0;
  if (sslReceiveExactly(tls, &version, sizeof version, kBodyIdleSeconds) != sizeof version) return 1;
  if (version != 1) {
    std::fprintf(stderr, "%s | ERROR | Get System Details: bad version from server!\n", logTimestamp());
    // The version has been read in full, so the stream is still in step and the connection can
    // stay; the server gets no 5048 reply.
    return 0;
  }
  nlohmann::json applications = nlohmann::json::array();
  // A failure is only logged: the reply is still sent with whatever the list holds.
  if (!InstalledPackagesMonitor::instance().getPackagesJson(applications, true))
    std::fprintf(stderr, "%s | ERROR | Failed to get installed packages\n", logTimestamp());
  // Guarantees that applications is a list in the reply, whatever the call left behind.
  if (!applications.is_array()) applications = nlohmann::json::array();
  const nlohmann::json inventory = {
      {"version", 1}, {"applications", applications}, {"devices", nlohmann::json::array()}};
  sendJsonPacket(tls, inventory, 5048);
  return 0;
}
