#pragma once

#include <nlohmann/json.hpp>

#include "cloud/MachineFacts.h"

// The cloud client's settings changed: its agent state is built again from them. Nothing
// happens before the service body has built the cloud client.
void reloadCloudSettings();

// The machine facts the cloud client copies into its agent state, from the system information
// collector: operating system and host, memory, mounted file systems and network cards.
void readMachineFacts(MachineFacts& facts);
