// Stand-ins for the services that the service body starts but that other subsystems own: the
// cloud client's thread switch and the inventory monitors. Each carries the name of the real
// service and does the least that keeps the daemon honest: nothing is sent to the cloud, no list can be
// obtained. When a subsystem lands, its stand-in here is deleted and the service body calls the
// real one.
#pragma once

#include "service/ControlServer.h"
#include "shared/ControlMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace StandIn {

// ---- Cloud client: its threads run from construction on. ----
void setCloudThreadsRunning(bool running);

// ---- Inventory monitors not built yet. ----
// The facts the monitors would give, read straight from the system: the host name
// (gethostname); the default route's gateway as "/proc/net/route" prints it (0 without one);
// total RAM as sysinfo reports it (0 when it cannot be read); and the installed packages, which
// cannot be listed: the array is cleared and the answer is false, rescan or not.
std::string getHostName();
std::int32_t getDefaultGateway();
std::uint64_t getTotalPhysicalMemory();
bool getPackagesJson(nlohmann::json& packages, bool rescan);
// The autorun entries cannot be listed either: the array is cleared and the answer is false.
bool getAutorunsJson(nlohmann::json& autoruns, bool rescan);

// ---- Control requests served by other subsystems. ----
// Inventory listings: the list cannot be obtained, which is one record whose status is 0.
void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send);

}  // namespace StandIn
