#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One network interface as the cloud system information describes it. The cloud subsystem
// owns the record; the runtime foundation only creates an empty one and reads and clears its
// hardware-address text and its status.
struct NetworkInterfaceRecord {
  std::string name;
  std::string description;
  std::string macAddress;
  std::string gateway;
  std::string dnsServer;
  int32_t status = -1;
  // Address entries as pairs of texts (address, mask).
  std::vector<std::pair<std::string, std::string>> addresses;
};
