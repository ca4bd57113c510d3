#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NetworkCard.h"

// The facts about the machine that the cloud client copies into its agent state. The inventory
// monitors that gather them live above the cloud client, so the service body reads them and
// hands them down through the callbacks.
struct MachineFacts {
  struct Os {
    std::string description;
    std::string version;
    std::string hostName;
    std::string systemType;  // "Desktop", "VM", or anything else
    int64_t installDate = 0;
  };
  struct Memory {
    uint64_t total = 0;
    uint64_t free = 0;
  };
  struct MountedPoint {
    std::string mountPoint;
    uint64_t freeSize = 0;
    uint64_t totalSize = 0;
  };

  Os os;
  // False when the memory figures could not be read: the agent state then shows zeros.
  bool memoryKnown = false;
  Memory memory;
  std::vector<MountedPoint> mountedPoints;
  // Empty when no card is known: the agent state keeps the cards it had.
  std::vector<NetworkCard> networkCards;
};
