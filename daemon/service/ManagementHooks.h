// The management client sits above the service core (its packet handlers reload signatures and
// start scan tasks), so the daemon program hands its entry points in before the service body
// starts. Without them the daemon runs unmanaged.
#pragma once

#include <atomic>
#include <string>

struct ManagementHooks {
  void (*startServerConnection)() = nullptr;
  std::string (*serverName)() = nullptr;  // the configured server, empty when unmanaged
};

void setManagementHooks(const ManagementHooks& hooks);
const ManagementHooks& managementHooks();

// True while a connection to the management server is up. Written by the connection thread,
// read by the status reply.
extern std::atomic<bool> managementConnected;

// Set by the management client once options for the cloud and EDR service were applied; the
// EDR-server loop reads it, re-reads its periods and clears it.
extern std::atomic<bool> serverOptionsChanged;
