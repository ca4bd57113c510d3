#pragma once

#include <cstdint>

// One row of table `firewall_network`: a network tied to a firewall profile.
struct FirewallNetwork {
  int32_t id = 0;
  uint32_t ip = 0;
  uint32_t subnetMask = 0;
  uint32_t defaultGW = 0;
  int32_t profileId = 0;
};
