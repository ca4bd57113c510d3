#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/NetworkCard.h"
#include "shared/AgentStateRecord.h"

class SettingsDatabase;
class EdrConfigDocument;

// Whether a protection module is switched on: 1 always answers 1, 3 follows `SG.Active`,
// 5 follows `DC.Active`, 14 always answers 2, every other module 0.
int32_t isModuleActive(int32_t module);
int32_t isModuleActive(SettingsDatabase& settings, int32_t module);

// The daemon's own part of the cloud client's agent state: version, signature bundle version,
// install time, protection modules, client group, machine ID, first network card and time zone.
// Every other member is left as the caller holds it. The cloud client's agent-status callback.
void fillAgentStatus(AgentStateRecord* record);

// The agent's address as the last agent-status fill found it (its first network card's IPv4
// address): empty before the first fill, " - " when it found no card. The cloud batches name
// the agent by it.
std::string agentAddressText();

// The same over explicit sources (the process-wide ones in the form above).
using NetworkCardLister = std::function<void(std::vector<NetworkCard>&)>;
void fillAgentStatus(AgentStateRecord* record, SettingsDatabase& settings, EdrConfigDocument& edrConfigs,
                     const NetworkCardLister& listCards);
