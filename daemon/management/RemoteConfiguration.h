// Policy pushed by the management server: the settings list codec, the lock rule, and the
// handlers that apply a policy (5012, 5040), report its timestamp (5038) and take the cloud and
// EDR service's options (5096).
#pragma once

#include "management/ManagementPacket.h"
#include "settings/ConfigEntry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of a settings list in list order, repeated names included. Nothing (and no
// allocation sized by the list) when a count or a length runs past the end of the bytes: a list
// is taken whole or not at all. Bytes after the last entry are ignored.
std::optional<std::vector<ConfigEntry>> parseConfigEntries(std::string_view bytes);

// A settings list of the entries sorted by name in byte order, each name once (the first of a
// run of equal names) and none whose name contains "private.". An entry of a type other than 1
// or 2 is written as its name and type alone, as the list format has it.
std::string serializeConfigEntries(const std::vector<ConfigEntry>& entries);

// True when a prefix of the dotted key before one of its dots, P, has the integer setting
// P + "__Lock" non-zero. A key that contains "__" is never locked, and the whole key is never
// taken as a prefix.
bool isKeyLocked(std::string_view key);

// 5012 (no timestamp) and 5040 (an int32 timestamp before the list): apply a policy; no reply.
int handleSetConfigPacket(SSL* tls, ManagementPacketHeader header);
// 5038: the timestamp of the policy held (5039).
int handleConfigTimestampPacket(SSL* tls, ManagementPacketHeader header);
// 5096: the options of the cloud and EDR service as JSON (reply 5097, an empty object).
int handleServerOptionsPacket(SSL* tls, ManagementPacketHeader header);
