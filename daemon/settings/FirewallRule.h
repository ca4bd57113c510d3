#pragma once

#include <cstdint>
#include <string>

// One row of table `firewall_rules`. Narrow fields widen by their signedness when stored and take
// the low bits of the column when read; addresses are kept as the 32 bits given.
struct FirewallRule {
  int32_t id = 0;
  int32_t order = 0;  // place of the rule within its profile
  int8_t prot = 0;
  uint32_t remoteIp = 0;
  uint16_t remotePort = 0;
  uint16_t localPort = 0;
  uint8_t direction = 0;
  uint8_t decision = 0;
  uint8_t doLog = 0;
  int32_t profileId = 0;
  int32_t reserved = 0;  // not stored; 0 in every rule the store returns
  uint8_t enable = 1;
  uint8_t IPType = 1;
  int32_t AddrGrpID = 0;
  std::wstring processPath;
  std::wstring name;
};
