#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NetworkCard.h"

// The agent-state record that the cloud client sends to the cloud service. The cloud client
// owns it and serialises it; the runtime foundation fills the daemon's own part of it.
// Members are named after the JSON keys they are written under.

// The protection product: its client group, which protections are on, versions and dates.
// Written under the key "Quorvex".
struct ProductState {
  struct GroupInfo {
    int32_t ID = 0;
    std::wstring Name;
    int32_t ParentID = 0;
    std::wstring ParentName;
  };

  struct ProtectionStateInfo {
    bool SystemGuard = false;
    bool NetworkGuard = false;
    bool DeviceControl = false;
    bool GameMode = false;
    bool SelfProtection = false;
    bool Qandrel = false;
    bool QandrelProtection = false;
    bool TamperProtection = false;
    bool Grivlock = false;
    bool BaitFile = false;
    bool MBR = false;
  };

  GroupInfo Group;
  ProtectionStateInfo ProtectionState;
  std::string ModelVersion;
  std::string Type;
  std::string Version;
  int64_t DBVersion = 0;
  int64_t InstallDate = 0;
  int64_t LastAlert = 0;
};

// One mounted file system as the machine record lists it.
struct PartitionUsage {
  std::wstring DriveLetter;
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Free = 0;
  int32_t UsedPercentage = 0;
};

using MachineType = int32_t;  // 0 "VM", 1 "Server", 2 "Laptop", 3 "Desktop"
using OsFamily = int32_t;     // 0 "Windows", 1 "Linux", 2 "Android", 3 "MacOS"

struct OsInfo {
  OsFamily Type = 0;
  int64_t InstallDate = 0;
  std::string Version;
  std::string Name;
  std::string FullName;
  std::string BuildNumber;
  std::string Revision;
  int32_t VbsStatus = -1;  // -1 not known
};

// The machine: processor, memory, file systems, operating system, time zone, network cards and
// firmware facts. Written under the key "System".
struct MachineInfo {
  struct CpuInfo {
    std::string Model;
    int32_t Usage = 0;
  };

  struct RamInfo {
    int64_t Total = 0;
    int64_t Used = 0;
    int64_t Free = 0;
    int32_t UsedPercentage = 0;
  };

  CpuInfo CPU;
  RamInfo RAM;
  std::vector<PartitionUsage> Partitions;
  MachineType Type = 0;
  OsInfo OS;
  int64_t TimeZone = 0;
  std::string TimeZoneName;
  std::vector<NetworkCard> NetworkCards;
  std::string BiosType;
  int64_t SecureBootStatus = 0;
  std::string Hypervisor;
};

struct AgentStateRecord {
  std::string ID;
  std::wstring ComputerName;
  // The primary network card, held as its texts: its IPv4 address goes out as "IP" and its
  // MAC address as "MAC".
  std::string IP;
  std::string MAC;
  // Network members that the agent-state JSON does not carry.
  std::string ipWithPrefix;  // dotted IPv4 address, '/', prefix length
  int32_t defaultGateway = 0;
  std::string ipv6Address;

  ProductState Quorvex;
  MachineInfo System;
  std::vector<std::wstring> LoggedInUsers;
};
