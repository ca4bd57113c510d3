// The facts about the machine and the agent that the management server shows per agent (5049,
// reply 5050), and the software inventory (5047, reply 5048).
#pragma once

#include "foundation/NetworkCard.h"
#include "management/ManagementPacket.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

// Protection bits: 1, plus 16 with device control on, plus 4 with an on-access guard that exists
// and is switched on (1, 5, 17 or 21).
std::int32_t guardsActiveBits();

// "networkinfo" (the gateway as "/proc/net/route" prints it, its hardware address, and per card
// its IPv4 and then its IPv6 address) and the first card's IPv4 address, from the cards given.
void addNetworkDetails(nlohmann::json& details, const std::vector<NetworkCard>& cards, std::int32_t gateway);

// Fills `details` with every member of the system details. External programs run only when
// their file exists, never through a shell.
void buildSystemDetails(nlohmann::json& details);

// 5049 (no body): the system details as 5050. Always 0.
int handleSystemDetailsPacket(SSL* tls, ManagementPacketHeader header);
// 5047: an int32 version, then the installed packages as 5048; a version other than 1 gets no
// reply.
int handleInventoryPacket(SSL* tls, ManagementPacketHeader header);
