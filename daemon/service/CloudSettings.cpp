/*
 * Links the service to the cloud client, asking it to refresh its state and gathering the system
 * facts it needs.
 */
#include "service/CloudSettings.h"

#include "cloud/CloudClient.h"
#include "foundation/NetworkCard.h"
#include "monitors/SystemInfoCollector.h"

void reloadCloudSettings() {
  if (CloudClient* client = processCloudClient()) client->refreshAgentState();
}

void readMachineFacts(MachineFacts& facts) {
  OsInformation os;
  getOsInformation(&os);
  facts.os.description = os.osName;
  facts.os.version = os.osVersion;
  facts.os.hostName = os.hostName;
  facts.os.systemType = os.systemType;
  facts.os.installDate = os.installTime;
  MemoryInformation memory;
  // The figures are copied even when this fails, so check memoryKnown before using them.
  facts.memoryKnown = getMemoryInformation(&memory);
  facts.memory.total = memory.memoryTotal;
  facts.memory.free = memory.memoryFree;
  std::vector<MountedPoint> points;
  getMountedPoints(&points);
  // Appended without clearing, so facts should arrive with an empty list.
  for (const MountedPoint& point : points) facts.mountedPoints.push_back({point.path, point.free, point.total});
  getNetworkCards(facts.networkCards);
}
