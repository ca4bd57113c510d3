#pragma once

// Plain records that describe the machine: processor, memory, operating system and host,
// mounted file systems (the network cards come from foundation/NetworkCard.h). Each collector
// fills one record and keeps nothing between calls.

#include "foundation/NetworkCard.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct CpuInformation {
  int32_t cores = 0;  // logical processors
  std::string modelName;
  std::string vendorId;
};

// The sysinfo counters as the call returns them (its memory unit not applied).
struct MemoryInformation {
  uint64_t memoryTotal = 0;
  uint64_t memoryFree = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
};

struct OsInformation {
  std::string osName;
  std::string osVersion;
  std::string hostName;
  int64_t uptime = 0;      // whole seconds since boot
  std::string macAddress;  // 12 upper-case hex digits of the first Ethernet address
  std::string identifier;  // 32 upper-case hex digits of the machine identity
  bool isX64 = false;
  std::string systemType;   // "Desktop", or "VM" under a hypervisor
  int64_t installTime = 0;  // status-change time of "/lost+found"
};

struct MountedPoint {
  std::string path;
  uint64_t free = 0;   // bytes available to unprivileged users
  uint64_t total = 0;  // bytes of the file system

  // Fills free and total from statvfs of the path, reached without following a link or asking a
  // FUSE file system a user serves; both 0 when that fails.
  void querySpace();
};

// Each adds to the processor count and fills only empty texts, so it expects a fresh record.
// False for a null record or when /proc/cpuinfo cannot be opened.
bool getCpuInformation(CpuInformation* info);
// False for a null record or when sysinfo fails (the record is then untouched).
bool getMemoryInformation(MemoryInformation* info);
std::string getHostName();
// False only for a null record.
bool getOsInformation(OsInformation* info);
// Appends the ext4, ext3, xfs and btrfs mounts in table order, or "/" alone when there is none.
void getMountedPoints(std::vector<MountedPoint>* points);

// All five records of the machine at once.
class SystemInfoCollector {
 public:
  SystemInfoCollector();
  void collectAll();
  // Collects everything again into emptied records; always false.
  static bool refresh(SystemInfoCollector* collector);

  OsInformation os;
  MemoryInformation memory;
  CpuInformation cpu;
  std::vector<NetworkCard> networkCards;
  std::vector<MountedPoint> mountedPoints;
};

// The system-information document of freshly collected records.
void systemInfoToJson(nlohmann::json& out);
