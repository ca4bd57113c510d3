// The EDR server's response commands: "isolate" (recorded only: nothing cuts the host off the
// network), "shutdown", "processList", "killProcess" and "mark". Each handler answers through
// the general command results; all but "mark" do nothing but answer "off" while `EDR.Action`
// is 0.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class ProcessesMonitor;
class ProcessGuidTable;

// Puts the handlers into the command tables of both loops and the pending power action after
// the EDR loop's general results.
void installResponseActions();

// "isolate": records the request in `EDR.Rules` ("type" 1 starts isolation for "duration"
// seconds, 3600 by default; any other type ends it).
void handleIsolateCommand(const nlohmann::json& wantedData, const std::string& id);
// True while a recorded isolation has not run out; any thread.
bool isIsolationActive();

// "shutdown": sets the pending power action to "type" (1 shut down, 2 restart, 3 forced shut
// down, 4 forced restart; other values do nothing later).
void handleShutdownCommand(const nlohmann::json& wantedData, const std::string& id, int32_t& pendingAction);
// The pending power action of the EDR command thread.
int32_t& pendingPowerAction();
// Carries out the pending power action: syncs the file systems, then makes the reboot call
// through the management client's power seam. Shut down and restart wait while the IOC rule
// set is being updated. The action stays pending, so a failed call is tried again.
void performPendingShutdown();

// "processList": the live processes, each with its GUID.
void handleProcessListCommand(const std::string& id);
// "killProcess": each target of the array, by pid, GUID, name, executable or a file it holds.
void handleKillProcessCommand(const nlohmann::json& targets, const std::string& id);

// "mark": the uploads of these SHA-256 texts count as sent to the EDR server; with `apply`
// off (the vendor loop) nothing changes.
void markFilesKnown(const nlohmann::json& sha256s, bool apply);

// What the process commands read; null members take the daemon's process monitor and GUID
// table. Tests put monitors of their own here.
struct ResponseActionSources {
  ProcessesMonitor* monitor = nullptr;
  ProcessGuidTable* guids = nullptr;
};
ResponseActionSources& responseActionSources();
