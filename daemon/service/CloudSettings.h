#pragma once

#include <nlohmann/json.hpp>

#include "cloud/MachineFacts.h"

// The cloud client's settings changed: its agent state is built again from them. Nothing
// happens before the service body has built the cloud client.
void reloadCloudSettings();

// The machine facts the cloud client copies into its agent state, read straight from the
// system until the inventory monitors take this over: host name, operating system, memory and
// network cards; no mounted file systems and no system type.
void readMachineFacts(MachineFacts& facts);
