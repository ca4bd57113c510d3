/*
 * Plain value for one packet rule, passed to and from SettingsDatabase; it carries a local
 * address, which FirewallRule lacks, but no process path.
 */
#pragma once

#include <cstdint>
#include <string>

// One row of table `firewall_packetRules` (stored like FirewallRule).
struct FirewallPacketRule {
  int32_t id = 0;
  int32_t order = 0;
  int8_t prot = 0;
  uint32_t remoteIp = 0;
  uint32_t localIp = 0;
  uint16_t remotePort = 0;
  uint16_t localPort = 0;
  uint8_t direction = 0;
  uint8_t decision = 0;
  int32_t profileId = 0;
  uint8_t enable = 1;
  uint8_t IPType = 1;
  int32_t AddrGrpID = 0;
  std::wstring name;
};
