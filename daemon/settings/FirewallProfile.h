#pragma once

#include <cstdint>
#include <string>

// One row of table `firewall_profile`.
struct FirewallProfile {
  int32_t id = 0;
  std::wstring profileName;
  std::wstring profileDesc;
  int32_t outDefaultAction = 0;
  int32_t inDefaultAction = 0;
};
