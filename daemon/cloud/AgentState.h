#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shared/AgentStateRecord.h"

// The agent state is the record the runtime foundation already fills; the cloud side only
// writes it.
using AgentState = AgentStateRecord;

std::string machineTypeName(MachineType value);
std::string osFamilyName(OsFamily value);

// Lists ("LoggedInUsers", "Partitions", "NetworkCards") are always written, empty or not.
nlohmann::json serializeAgentState(const AgentState& state);
nlohmann::json serializeProductState(const ProductState& product);
nlohmann::json serializeMachineInfo(const MachineInfo& machine);
nlohmann::json serializeOsInfo(const OsInfo& os);
