// The cloud client's own upkeep: the agent state sent with every batch, the machine facts and
// inventory lists stored for the cloud manager, and the purges of both stores.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cloud/CloudClient.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr int64_t kAgentRefreshSeconds = 90;
constexpr int64_t kSystemInfoSeconds = 900;
constexpr int64_t kAutorunSeconds = 7200;
// The first pass refreshes at once; the first autorun list follows ten minutes after start.
constexpr int64_t kFirstPassLead = 600;
constexpr int64_t kAutorunLead = 6600;
constexpr int64_t kDataPurgeSeconds = 14400;
constexpr int64_t kFilePurgeSeconds = 90000;
// Rows the EDR server has taken go after a day; without that server the vendor cloud decides
// and undelivered rows stay half a year.
constexpr int kRetentionDaysWithEdr = 1;
constexpr int kRetentionDaysWithoutEdr = 180;

constexpr MachineType kMachineVm = 0;
constexpr MachineType kMachineDesktop = 3;
// Has no name: written as the empty text.
constexpr MachineType kMachineOther = 4;
constexpr OsFamily kOsLinux = 1;

// Used share in percent, rounded up; a zero total is 0 %.
int32_t usedPercentage(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 100u;
  return static_cast<int32_t>((scaled + total - 1) / total);
}

int64_t lastPurgeOf(const nlohmann::json& state) {
  if (!state.is_object()) return 0;
  const auto member = state.find("lastPurge");
  if (member == state.end() || !member->is_number_integer()) return 0;
  return member->get<int64_t>();
}

}  // namespace

void CloudClient::refreshAgentState() {
  std::lock_guard<std::mutex> guard(agentStateLock);
  // The service body must supply it; a client built without one still gets its id written.
  if (callbacks.fillAgentStatus) callbacks.fillAgentStatus(&agentState);
  agentState.ID = clientId;
  agentStateJson = serializeAgentState(agentState);
  hasAgentState = true;
}

void CloudClient::collectSystemInfo() {
  // Asked before the lock: the helpers read /proc, /sys and the mount table.
  MachineFacts facts;
  const bool haveFacts = static_cast<bool>(callbacks.getMachineFacts);
  if (haveFacts) callbacks.getMachineFacts(facts);
  const std::string modelVersion = "3." + std::to_string(cloudStore->version()) + ".23.1";

  nlohmann::json copy;
  {
    std::lock_guard<std::mutex> guard(agentStateLock);
    agentState.Quorvex.ModelVersion = modelVersion;
    if (haveFacts) {
      MachineInfo& machine = agentState.System;
      machine.CPU.Model = facts.os.description;
      if (facts.os.systemType == "Desktop")
        machine.Type = kMachineDesktop;
      else if (facts.os.systemType == "VM")
        machine.Type = kMachineVm;
      else
        machine.Type = kMachineOther;
      agentState.ComputerName = fromUtf8(facts.os.hostName);
      machine.OS.Type = kOsLinux;
      machine.OS.InstallDate = facts.os.installDate;
      machine.OS.Version = facts.os.version;
      machine.OS.Name = facts.os.description;
      machine.OS.FullName = facts.os.description;

      machine.RAM = MachineInfo::RamInfo{};
      if (facts.memoryKnown) {
        const uint64_t total = facts.memory.total;
        // A free figure above the total (a torn read) must not wrap the used one.
        const uint64_t free = std::min(facts.memory.free, total);
        machine.RAM.Total = static_cast<int64_t>(total);
        machine.RAM.Free = static_cast<int64_t>(free);
        machine.RAM.Used = static_cast<int64_t>(total - free);
        machine.RAM.UsedPercentage = usedPercentage(total - free, total);
      }

      machine.Partitions.clear();
      for (const MachineFacts::MountedPoint& point : facts.mountedPoints) {
        PartitionUsage usage;
        const uint64_t free = std::min(point.freeSize, point.totalSize);
        usage.DriveLetter = fromUtf8(point.mountPoint);
        usage.Total = static_cast<int64_t>(point.totalSize);
        usage.Free = static_cast<int64_t>(free);
        usage.Used = static_cast<int64_t>(point.totalSize - free);
        usage.UsedPercentage = usedPercentage(point.totalSize - free, point.totalSize);
        machine.Partitions.push_back(std::move(usage));
      }

      if (!facts.networkCards.empty()) {
        const NetworkCard& primary = facts.networkCards.front();
        agentState.MAC = primary.macAddress;
        agentState.IP = primary.ipv4Address;
        agentState.ipv6Address = primary.ipv6Address;
        agentState.ipWithPrefix = primary.ipv4WithPrefix;
        agentState.defaultGateway = primary.defaultGateway;
        machine.NetworkCards = facts.networkCards;
      }
    }
    agentStateJson = serializeAgentState(agentState);
    hasAgentState = true;
    copy = agentStateJson;
  }
  cloudStore->setConfig("SystemInfo", eventJsonText(copy));
}

void CloudClient::storeAutorunList() {
  nlohmann::json autoruns = nlohmann::json::array();
  const bool listed = callbacks.getAutorunsJson && callbacks.getAutorunsJson(autoruns, true);
  if (!listed)
    std::fprintf(stderr, "%s | INFO  | [CloudClient][AutorunMonitor] Couldnt get Autorun list\n\n", logTimestamp());
  if (!autoruns.is_array()) autoruns = nlohmann::json::array();
  cloudStore->setConfig("autoruns", eventJsonText(nlohmann::json{{"entries", autoruns}}));
}

bool CloudClient::onlyEdrServerTakesRows() const {
  const bool edrServerOn = callbacks.isTelvoEnabled && callbacks.isTelvoEnabled();
  const bool vendorCloudOn = !callbacks.isVendorCloudEnabled || callbacks.isVendorCloudEnabled();
  return edrServerOn && !vendorCloudOn;
}

void CloudClient::periodicThread() {
  sched_param parameters{};
  parameters.sched_priority = 0;
  (void)sched_setscheduler(0, SCHED_IDLE, &parameters);

  const int64_t start = clockSeconds();
  int64_t agentTime = start - kFirstPassLead;
  int64_t infoTime = start - kFirstPassLead;
  int64_t autorunTime = start - kAutorunLead;
  bool first = true;
  if (!running) return;
  do {
    const int64_t now = clockSeconds();
    // A clock set back makes each timer run at once rather than wait for the old time.
    if (now < agentTime || now - agentTime > kAgentRefreshSeconds || first) {
      refreshAgentState();
      agentTime = now;
    }
    if (now < infoTime || first || now - infoTime > kSystemInfoSeconds) {
      collectSystemInfo();
      if (first) storeSoftwareList();
      infoTime = now;
    }
    if (now < autorunTime || now - autorunTime > kAutorunSeconds) {
      storeAutorunList();
      autorunTime = now;
    }
    // The purge times live in the stores and survive restarts; a clock set back waits
    // until it passes the stored time by the interval again.
    if (now - lastPurgeOf(purgeState) > kDataPurgeSeconds) {
      const bool edrSynchronised = hasQmcSync;
      cloudStore->purge(edrSynchronised, edrSynchronised ? kRetentionDaysWithEdr : kRetentionDaysWithoutEdr,
                        onlyEdrServerTakesRows());
      purgeState["lastPurge"] = clockSeconds();
      cloudStore->setConfig("purgeData", eventJsonText(purgeState));
    }
    if (now - lastPurgeOf(filePurgeState) > kFilePurgeSeconds) {
      fileStore->purge();
      filePurgeState["lastPurge"] = clockSeconds();
      fileStore->setConfig("filePurgeData", eventJsonText(filePurgeState));
    }
    tellHeldBackEvents();
    first = false;
    ++periodicPasses;
  } while (idleWait(periodicPause, running));
}
