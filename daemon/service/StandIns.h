// Stand-ins for the services that the service body starts but that other subsystems own: the
// inventory monitors. Each carries the name of the real service and does the least that keeps
// the daemon honest: no list can be obtained. When a subsystem lands, its stand-in here is deleted and the service body calls the
// real one.
#pragma once

#include "service/ControlServer.h"
#include "shared/ControlMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace StandIn {

// ---- Control requests served by other subsystems. ----
// Inventory listings: the list cannot be obtained, which is one record whose status is 0.
void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send);

}  // namespace StandIn
