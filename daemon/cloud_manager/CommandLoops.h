// The two command loops: they carry the cloud data store's pending rows to the vendor's cloud
// service and to the EDR server in batches of 100, mark what a server accepted, and carry out
// the commands its replies bring.
#pragma once

#include <nlohmann/json.hpp>

#include "cloud/EdrSendSettings.h"

#include <cstdint>
#include <functional>
#include <string>

class YaraRuleSet;
struct ProcessRecord;

constexpr int32_t kCloudBatchRows = 100;
// Seconds between two turns of a loop.
constexpr int32_t kCloudLoopTurnSeconds = 5;

// Thread bodies, started by setCloudThreadsRunning; each runs until its run flag is cleared.
void vendorCloudThread();
void edrServerThread();

// One turn of the vendor loop: a pass when `CL.Active` is 1 and both periods have passed.
void vendorLoopTurn();

// What the EDR loop keeps between its turns.
struct EdrLoopState {
  int32_t sendPeriod = 0;
  int32_t tryPeriod = 0;
  int32_t sendTime = 30;
  int32_t ticks = 0;
};
// Clears `serverOptionsChanged` and reads the periods, as the loop does when it starts.
EdrLoopState startEdrLoop();
// One turn: re-reads the periods when the management server changed the options, makes a pass
// when the EDR service is on and both periods have passed, and every 15 seconds while it is
// off records that in `EDR.Status` (3) and `EDR.CurlResult` ("Disabled").
void edrLoopTurn(EdrLoopState& state);

// One pass each; true only when the server ended it with "quit".
bool sendVendorCloudRound();
bool sendEdrServerRound();

// A server's reply to a batch: parsed into `parsed`; true only when its "ok" is the JSON true.
bool replyAccepted(const std::string& reply, nlohmann::json& parsed);
// Carries out the commands of a reply's "cmds" in order with the vendor's table or the EDR
// server's; true when one was "quit" (the later ones are then not carried out).
bool runCommands(const nlohmann::json& reply, bool edr);

// The periods of a loop (in units of 60 seconds for the vendor, of the send time for the EDR
// server) and the EDR server's send time in seconds.
int32_t getSendPeriod(bool toEdrServer);
int32_t getSendTryPeriod(bool toEdrServer);
int32_t getSendTime();

// Command dispatch. A handler carries out one command of a reply (the whole command object).
// The tables are the plug-in point of the command handlers: a command whose name has no handler
// is skipped like an unknown one. "send" and "quit" (both servers), "appControl" and the
// rule-update check of "IOCScan" (EDR server) are built in.
using CloudCommandHandler = std::function<void(const nlohmann::json& command)>;
void setVendorCommandHandler(const std::string& name, CloudCommandHandler handler);
void setEdrCommandHandler(const std::string& name, CloudCommandHandler handler);
// The EDR server's "configs" of a command (an array; anything else is the empty one), applied
// before the command itself.
void setEdrConfigsHandler(std::function<void(const nlohmann::json& configs)> handler);
// Runs after the general results of a batch were posted: a power action a command left pending.
void setPendingShutdownHandler(std::function<void()> handler);

// The rule set of the IOC scans: the one the scan task scans with.
YaraRuleSet& iocRuleSet();

// True when `name` is the process's name or the last component of its executable path.
bool processMatchesName(const std::string& name, const ProcessRecord& process);

// Product-log events of the cloud manager: an EDR "QuorvexLog" event for a (type, kind) pair of
// the table; nothing for other pairs, while the EDR service is off, or without a cloud client.
void reportProductLogEvent(int32_t type, int32_t kind, bool succeeded, int32_t switchState, int32_t actionNumber,
                           const std::wstring& details);

// The (Engine, Trigger, LogAction) of a pair; false when the table has no row for it.
struct ProductLogRow {
  int32_t engine;
  int32_t trigger;
  int32_t action;
};
bool productLogRow(int32_t type, int32_t kind, ProductLogRow& row);
