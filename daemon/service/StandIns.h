// Stand-ins for the services that the service body starts but that other subsystems own. Each
// carries the name of the real service and does the least that keeps the daemon honest. When a
// subsystem lands, its stand-in here is deleted and the service body calls the real one.
#pragma once

#include "service/ControlServer.h"
#include "shared/ControlMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace StandIn {

}  // namespace StandIn
