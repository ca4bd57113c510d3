/*
 * Gathers facts about the machine from files under /proc, C library calls and the cpuid
 * instruction, and writes them out as one JSON document. Each get function fills the record it is
 * handed and fails on its own, so a source that cannot be read does not stop the others. The
 * collector object and systemInfoToJson run the same five functions, the latter on local records
 * of its own, so the two share no state. Processor counts and mounts add to what is already there,
 * so a pass has to start from empty records.
 */
#include "monitors/SystemInfoCollector.h"

#include "foundation/MachineIdentity.h"
#include "foundation/OsDescription.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"

#include <cpuid.h>
#include <mntent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// The text two characters after the line's first ':'; empty when the line ends sooner.
std::string cpuinfoValue(const std::string& line) {
  // For "model name", a tab and ": X", the colon is at 11 and the value starts at 13. A line that
  // ends in ":" or ": " has no value and gives an empty text.
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon + 2 >= line.size()) return {};
  return line.substr(colon + 2);
}

std::string upperHex(const uint8_t* bytes, int count) {
  std::string text(static_cast<size_t>(count) * 2, '0');
  bytesToHex(text.data(), bytes, count);
  return text;
}

// Leaf 1 of cpuid reports a hypervisor in bit 31 of ECX, which physical processors leave at 0. A
// processor without that leaf counts as having none.
bool hypervisorPresent() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 31)) != 0;
}

}  // namespace

bool getCpuInformation(CpuInformation* info) {
  if (info == nullptr) return false;
  std::ifstream cpuinfo(systemPath("/proc/cpuinfo"));
  if (!cpuinfo) return false;
  // The file repeats its block for each logical processor: the first non-empty model and vendor
  // are kept, while every line that begins with "processor" adds one to the count.
  for (std::string line; std::getline(cpuinfo, line);) {
    if (info->modelName.empty() && line.find("model name") != std::string::npos) info->modelName = cpuinfoValue(line);
    if (info->vendorId.empty() && line.find("vendor_id") != std::string::npos) info->vendorId = cpuinfoValue(line);
    if (line.rfind("processor", 0) == 0) ++info->cores;
  }
  return true;
}

bool getMemoryInformation(MemoryInformation* info) {
  if (info == nullptr) return false;
  struct sysinfo facts {};
  if (sysinfo(&facts) != 0) return false;
  info->memoryTotal = facts.totalram;
  info->memoryFree = facts.freeram;
  info->swapTotal = facts.totalswap;
  info->swapFree = facts.freeswap;
  return true;
}

// Tries the kernel's name, then the resolver's canonical name, then the first line of
// /etc/hostname. The resolver step may wait on the network, but it runs only when gethostname
// fails.
std::string getHostName() {
  char name[64] = {};
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    return name;
  }
  // A failed call may have left a cut name without a terminator, for instance when the name needs
  // more than the 64 bytes; the look-up below needs a terminated text.
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    // Owns the result list, so it is freed on the early return as well as when there is no
    // canonical name.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
    if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') return found->ai_canonname;
  }
  return readFirstLine(systemPath("/etc/hostname"));
}

bool getOsInformation(OsInformation* info) {
  if (info == nullptr) return false;
  info->osName = getOsDescription();
  info->osVersion = getOsVersion();
  MachineIdentity identity{};
  HardwareAddress address{};
  getMachineIdentity(identity, address);
  info->identifier = upperHex(identity.data(), static_cast<int>(identity.size()));
  info->macAddress = upperHex(address.data(), static_cast<int>(address.size()));
  info->hostName = getHostName();
  info->systemType = hypervisorPresent() ? "VM" : "Desktop";
  utsname names{};
  info->isX64 =
      uname(&names) == 0 && (std::strcmp(names.machine, "x86_64") == 0 || std::strcmp(names.machine, "amd64") == 0);
  std::ifstream uptime(systemPath("/proc/uptime"));
  if (uptime) {
    std::string first;
    std::getline(uptime, first);
    // The first field has a fraction and a second field follows it; strtoll stops at the point, so
    // "12345.67 54321.00" gives 12345.
    info->uptime = std::strtoll(first.c_str(), nullptr, 10);
  }
  struct stat facts {};
  // Without a "/lost+found", which not every file system creates, installTime keeps the value it
  // had.
  if (stat(systemPath("/lost+found").c_str(), &facts) == 0) info->installTime = facts.st_ctime;
  return true;
}

void MountedPoint::querySpace() {
  // By the table's path, which a user's FUSE mount made over it since may cover: that one is
  // never asked (its server could hold the thread for good), and its point counts as unreadable.
  const UniqueFd point(openPathNoLinks(path, nullptr));
  struct statvfs facts {};
  // The space is asked of the descriptor and not of the path, so the answer belongs to the file
  // system that was actually reached.
  if (!point.valid() || fstatvfs(point.get(), &facts) != 0) {
    // Both are cleared so that a repeated query does not leave the figures of an earlier one.
    free = 0;
    total = 0;
    return;
  }
  free = static_cast<uint64_t>(facts.f_bsize) * facts.f_bavail;
  total = static_cast<uint64_t>(facts.f_bsize) * facts.f_blocks;
}

void getMountedPoints(std::vector<MountedPoint>* points) {
  if (points == nullptr) return;
  static const char* const kTypes[] = {"ext4", "ext3", "xfs", "btrfs"};
  // Tracks what this call added; the caller's vector may already hold entries, so its being empty
  // or not would not tell.
  bool taken = false;
  if (FILE* table = setmntent(systemPath("/proc/mounts").c_str(), "r")) {
    mntent entry{};
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
      bool accepted = false;
      // Only the beginning of the type is compared, so a longer type name that starts with one of
      // these is accepted too.
      for (const char* type : kTypes) accepted = accepted || std::strncmp(entry.mnt_type, type, std::strlen(type)) == 0;
      if (!accepted) continue;
      MountedPoint point;
      // The entry's texts lie in `buffer`, which the next read overwrites, so the path is copied
      // here.
      point.path = entry.mnt_dir;
      point.querySpace();
      points->push_back(std::move(point));
      taken = true;
    }
    endmntent(table);
  }
  // Also reached when the mount table could not be opened.
  if (!taken) {
    MountedPoint root;
    root.path = "/";
    root.querySpace();
    points->push_back(std::move(root));
  }
}

SystemInfoCollector::SystemInfoCollector() { collectAll(); }

// Expects emptied records: run twice on a machine with 8 processors, it would leave a count of 16
// and list each mount twice. The results are ignored, so a record whose source failed keeps its
// defaults.
void SystemInfoCollector::collectAll() {
  getCpuInformation(&cpu);
  getMemoryInformation(&memory);
  getOsInformation(&os);
  getNetworkCards(networkCards);
  getMountedPoints(&mountedPoints);
}

bool SystemInfoCollector::refresh(SystemInfoCollector* collector) {
  if (collector == nullptr) return false;
  // Emptied first: the processor count and the mount list add to what they find.
  collector->os = OsInformation();
  collector->memory = MemoryInformation();
  collector->cpu = CpuInformation();
  collector->networkCards.clear();
  collector->mountedPoints.clear();
  collector->collectAll();
  return false;
}

void systemInfoToJson(nlohmann::json& out) {
  // Whatever the caller's document held before is dropped.
  out = nlohmann::json::object();
  CpuInformation cpu;
  MemoryInformation memory;
  OsInformation os;
  std::vector<NetworkCard> cards;
  std::vector<MountedPoint> points;
  // Failures are not reported: the keys are still written, with 0 or empty texts for what could
  // not be read.
  getCpuInformation(&cpu);
  getMemoryInformation(&memory);
  getOsInformation(&os);
  getNetworkCards(cards);
  getMountedPoints(&points);

  out["cpuInformation"] = {{"cores", cpu.cores}, {"modelName", cpu.modelName}, {"vendorId", cpu.vendorId}};
  out["memoryInformation"] = {{"memoryTotal", memory.memoryTotal},
                              {"memoryFree", memory.memoryFree},
                              {"swapTotal", memory.swapTotal},
                              {"swapFree", memory.swapFree}};
  out["osInformation"] = {{"osName", os.osName},         {"hostName", os.hostName},     {"macAddress", os.macAddress},
                          {"identifier", os.identifier}, {"SystemType", os.systemType}, {"isX64", os.isX64},
                          {"uptime", os.uptime}};
  // Made an array explicitly, since a default json value is null and a machine without cards would
  // then give null instead of an empty list.
  nlohmann::json cardList = nlohmann::json::array();
  for (const NetworkCard& card : cards)
    cardList.push_back({{"interfaceName", card.name},
                        {"state", card.operState},
                        {"macAddress", card.macAddress},
                        {"ipAddress", card.ipv4Address},
                        {"maximumTransmissionUnit", card.mtu}});
  out["networkCards"] = std::move(cardList);
  nlohmann::json pointList = nlohmann::json::array();
  for (const MountedPoint& point : points)
    pointList.push_back({{"path", point.path}, {"free", point.free}, {"total", point.total}});
  out["mountedPoints"] = std::move(pointList);
}
