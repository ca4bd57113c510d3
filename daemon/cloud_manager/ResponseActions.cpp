/*
 * Carries out the response commands of the EDR server and answers them through postCommandResult.
 * installResponseActions ties each command name to a handler, which reads its arguments from the
 * command's JSON. Isolation is only a record in the `EDR.Rules` setting, which isIsolationActive
 * evaluates later. A power action takes two steps: the command stores its kind in pendingAction
 * and answers, and performPendingShutdown acts on it when the command loop's pending-shutdown
 * handler runs. Kills work on one process list taken per command, and every target is handled on
 * its own.
 */
#include "cloud_manager/ResponseActions.h"

#include "cloud/CloudClient.h"
#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/CommandLoops.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "management/RemoteCommands.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessKill.h"
#include "monitors/ProcessesMonitor.h"
#include "scanner/rules/YaraRuleSet.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <linux/reboot.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

using nlohmann::json;

constexpr int32_t kModuleIsolate = 1;
constexpr int32_t kModuleKill = 2;
constexpr int32_t kModuleShutdown = 4;
constexpr int32_t kModuleProcessList = 6;

constexpr int32_t kStatusOff = 0;
constexpr int32_t kStatusDone = 2;
constexpr int32_t kStatusFailed = -1;
constexpr int32_t kStatusRefused = 3;
constexpr int32_t kStatusNotFound = 4;

constexpr int32_t kReportPowerAction = 28;
constexpr int32_t kReportProcessKilled = 30;

constexpr int64_t kDefaultIsolationSeconds = 3600;

// The command's "type" is compared with these numbers directly, and they also index the name table
// in performPendingShutdown, so values, range check and names must change together.
enum PowerAction : int32_t { kShutDown = 1, kRestart = 2, kForceShutDown = 3, kForceRestart = 4 };

// Makes reading, changing and writing back `EDR.Rules` one step; two unguarded writers could each
// store a whole document and lose the other's change.
std::mutex isolationLock;
int32_t pendingAction = 0;

// Off means: every response command but "mark" only answers that it is off.
bool postedOff(int32_t module, const std::string& id) {
  // A missing setting counts as 1, so the actions are on until 0 is stored.
  if (SettingsDatabase::instance()->getInt("EDR.Action", 1) != 0) return false;
  postCommandResult(module, kStatusOff, id, json{{"type", 1}});
  return true;
}

// A member that is present but JSON null counts as missing.
bool hasValue(const json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto found = object.find(name);
  return found != object.end() && !found->is_null();
}

void reportChange(int32_t code, int32_t value, const std::wstring& text) {
  ReportDatabase::instance()->reportSettingsChange(*SettingsDatabase::instance(), code, value, text);
}

// Chosen anew on each call, so a monitor put into responseActionSources() takes effect at once.
ProcessesMonitor& monitor() {
  ProcessesMonitor* chosen = responseActionSources().monitor;
  return chosen != nullptr ? *chosen : ProcessesMonitor::instance();
}

ProcessGuidTable& guidTable() {
  ProcessGuidTable* chosen = responseActionSources().guids;
  return chosen != nullptr ? *chosen : ProcessGuidTable::processWide();
}

// The stored isolation state; an unreadable text counts as an empty document, so a write
// afterwards still leaves a well-formed one.
json readRules() {
  // With exceptions turned off, a parse error yields a discarded value, which is not an object and
  // so ends as the empty document.
  json rules = json::parse(SettingsDatabase::instance()->getString("EDR.Rules", ""), nullptr, false);
  return rules.is_object() ? rules : json::object();
}

// The reference points into `command` or to the static null, so it must not outlive the command.
const json& memberOrNull(const json& command, const char* name) {
  static const json null;
  if (!command.is_object()) return null;
  const auto found = command.find(name);
  return found != command.end() ? *found : null;
}

// Kinds 0 to 2 end in the kill of a record, each outcome told through the kill callback.
void killRecord(const ProcessRecord& record, KillMode mode, const std::vector<ProcessRecord>& list,
                const std::string& id, const json& data) {
  // The callback holds `id` and `data` by reference, so both must stay alive for as long as the
  // kill may report.
  const KillReport report = [&id, &data](const ProcessRecord& handled, KillMode handledMode, int32_t status, int64_t,
                                         int64_t) { onProcessKilled(handled, handledMode, status, id, &data); };
  record.kill(mode, &list, report, 0, 0);
}

void killTarget(const json& target, const std::vector<ProcessRecord>& list, const std::string& id, json& data) {
  const int32_t kind = int32Member(target, "type");
  const KillMode mode = int32Member(target, "vType");
  // `data` is shared by all targets of the command; "sid" is overwritten here before any answer,
  // so each result names its own target.
  data["sid"] = int64Member(target, "sid");
  switch (kind) {
    case 0: {
      const int32_t pid = int32Member(target, "pid");
      // The pid is looked up in the list taken at the start of the command, so a process started
      // since then is answered as not found.
      for (const ProcessRecord& record : list)
        if (record.pid == pid) {
          killRecord(record, mode, list, id, data);
          return;
        }
      postCommandResult(kModuleKill, kStatusNotFound, id, data);
      return;
    }
    case 1: {
      if (!hasValue(target, "name")) return;
      // A GUID that names no process leaves pid 0, which the kill refuses.
      ProcessRecord record;
      std::string guid = stringMember(target, "name");
      // Lower-casing first makes a GUID find the same process whichever case the server wrote it
      // in.
      std::transform(guid.begin(), guid.end(), guid.begin(), asciiToLower);
      guidTable().findProcessByGuid(guid, &record);
      killRecord(record, mode, list, id, data);
      return;
    }
    case 2: {
      if (!hasValue(target, "name")) return;
      const std::string name = stringMember(target, "name");
      // Only the first match in list order is killed, even when several processes bear the name.
      for (const ProcessRecord& record : list)
        if (processMatchesName(name, record)) {
          killRecord(record, mode, list, id, data);
          return;
        }
      postCommandResult(kModuleKill, kStatusNotFound, id, data);
      return;
    }
    case 3: {
      const std::string path = stringMember(target, "path");
      // The check must come before the kill: a protected path is answered as refused, with nothing
      // signalled and no report row written.
      if (isProtectedSystemProcess(path)) {
        postCommandResult(kModuleKill, kStatusRefused, id, data);
        return;
      }
      const bool killed = killProcessesByExecutable(path);
      // Written whether or not the kill succeeded, unlike kind 4, which reports only a success.
      // The value is the target kind.
      reportChange(kReportProcessKilled, 3, fromUtf8(path));
      postCommandResult(kModuleKill, killed ? kStatusDone : kStatusFailed, id, data);
      return;
    }
    case 4: {
      // "Killed" only when a process was signalled: a file nobody holds is "not found".
      const std::string path = stringMember(target, "path");
      if (killProcessesUsingFile(path)) {
        reportChange(kReportProcessKilled, 4, fromUtf8(path));
        postCommandResult(kModuleKill, kStatusDone, id, data);
      } else {
        postCommandResult(kModuleKill, kStatusNotFound, id, data);
      }
      return;
    }
    // An unknown kind is skipped without an answer.
    default:
      return;
  }
}

}  // namespace

ResponseActionSources& responseActionSources() {
  static ResponseActionSources sources;
  return sources;
}

void handleIsolateCommand(const json& wantedData, const std::string& id) {
  if (postedOff(kModuleIsolate, id)) return;
  // Only type 1 starts isolation. Any other type ends it and stores start 0 with the default
  // duration.
  const bool isolate = int32Member(wantedData, "type") == 1;
  int64_t start = 0;
  int64_t duration = kDefaultIsolationSeconds;
  if (isolate) {
    start = cloudNow();
    // The value is cut to its low 32 bits and read as signed: 600 stays 600, while 4294967296
    // becomes 0, a period that is over as soon as it starts.
    if (hasValue(wantedData, "duration"))
      duration = static_cast<int32_t>(static_cast<uint32_t>(int64Member(wantedData, "duration")));
  }
  postCommandResult(kModuleIsolate, kStatusDone, id, json{{"type", 0}});
  {
    std::lock_guard<std::mutex> guard(isolationLock);
    // Only the three isolation members are replaced, so whatever else the stored document holds
    // survives the write.
    json rules = readRules();
    rules["Isolate"] = isolate;
    rules["IsolateStartTime"] = start;
    rules["IsolateDuration"] = duration;
    SettingsDatabase::instance()->setText("EDR.Rules", fromUtf8(rules.dump()), true);
  }
  std::fprintf(stderr,
               "%s | INFO  | CloudManager : Isolation %s recorded only; the agent does not cut the host off "
               "the network\n",
               logTimestamp(), isolate ? "start" : "end");
}

// Expiry is worked out on each call; the stored flag stays true after the time is up. With start
// 1000 and duration 600, isolation is active at 1599 and over at 1600.
bool isIsolationActive() {
  std::lock_guard<std::mutex> guard(isolationLock);
  const json rules = readRules();
  const auto isolate = rules.find("Isolate");
  if (isolate == rules.end() || !isolate->is_boolean() || !isolate->get<bool>()) return false;
  return cloudNow() - int64Member(rules, "IsolateStartTime") < int64Member(rules, "IsolateDuration");
}

int32_t& pendingPowerAction() { return pendingAction; }

void handleShutdownCommand(const json& wantedData, const std::string& id, int32_t& pending) {
  // Cleared before any check, so a shutdown command that is refused or fails also cancels an
  // action still waiting from an earlier one.
  pending = 0;
  if (postedOff(kModuleShutdown, id)) return;
  // A process already running as root skips setuid; otherwise it tries to become root, and without
  // that no action is left pending.
  if (geteuid() != 0 && setuid(0) != 0) {
    std::fprintf(stderr, "%s | ERROR | CloudManager : Couldnt get root privilage for shutdown\n", logTimestamp());
    postCommandResult(kModuleShutdown, kStatusFailed, id, json{{"type", 0}});
    return;
  }
  // Stored unchecked; performPendingShutdown ignores numbers outside 1 to 4.
  pending = int32Member(wantedData, "type");
  postCommandResult(kModuleShutdown, kStatusDone, id, json{{"type", 0}});
}

// Does not clear pendingAction, so an action put off here is tried again on the next call.
void performPendingShutdown() {
  const int32_t kind = pendingAction;
  if (kind < kShutDown || kind > kForceRestart) return;
  // An ordinary shutdown or restart waits while an IOC scan holds the rule set; the forced kinds
  // go ahead regardless.
  if ((kind == kShutDown || kind == kRestart) && iocRuleSet().isUpdating()) return;
  // Must come before the sync and the reboot: a successful call does not return, and the sync then
  // covers this row too.
  reportChange(kReportPowerAction, kind, std::wstring());
  // The seam as it is now: a test that replaces it never lets this reach the real call.
  const RemoteCommandHooks hooks = remoteCommandHooks();
  // The reboot call does not write back dirty buffers: open databases would lose their
  // last changes.
  if (hooks.sync)
    hooks.sync();
  else
    ::sync();
  const auto reboot = [&hooks](int command) { return hooks.reboot ? hooks.reboot(command) : ::reboot(command); };
  const bool powerOff = kind == kShutDown || kind == kForceShutDown;
  int result = reboot(powerOff ? LINUX_REBOOT_CMD_POWER_OFF : LINUX_REBOOT_CMD_RESTART);
  // Only a forced shutdown falls back to halting the machine when powering off fails.
  if (result != 0 && kind == kForceShutDown) result = reboot(LINUX_REBOOT_CMD_HALT);
  if (result == 0) return;
  // The empty first entry lets `kind` index the table directly; the range check above keeps it
  // within 1 to 4.
  static const char* const names[] = {"", "ST_ShutDown", "ST_Restart", "ST_ForceShutDown", "ST_ForceRestart"};
  std::fprintf(stderr, "%s | ERROR | Cloud Mangaer :: Couldnt %s the system !\n", logTimestamp(), names[kind]);
}

void handleProcessListCommand(const std::string& id) {
  if (postedOff(kModuleProcessList, id)) return;
  std::vector<ProcessRecord> list;
  if (!monitor().getProcessList(&list, true)) {
    postCommandResult(kModuleProcessList, kStatusFailed, id, json{{"type", 0}});
    return;
  }
  json processes = json::array();
  for (const ProcessRecord& record : list) {
    // Declared inside the loop, so a process without a GUID cannot inherit the one before it.
    std::string guid;
    guidTable().getProcessGuid(record, &guid);
    processes.push_back(json{{"pid", record.pid},
                             {"parentPid", record.ppid},
                             {"name", record.name},
                             {"guid", guid},
                             {"path", record.exePath},
                             {"user", record.userName}});
  }
  postCommandResult(kModuleProcessList, kStatusDone, id, json{{"type", 0}, {"processList", std::move(processes)}});
}

void handleKillProcessCommand(const json& targets, const std::string& id) {
  if (postedOff(kModuleKill, id)) return;
  json data = {{"type", 0}};
  std::vector<ProcessRecord> list;
  // One list serves all targets and is also handed to each kill. If it cannot be read, the whole
  // command gets a single failure.
  if (!monitor().getProcessList(&list, true)) {
    postCommandResult(kModuleKill, kStatusFailed, id, data);
    return;
  }
  if (!targets.is_array()) return;
  // Targets answer separately under the same command id, so one command can produce several
  // results, and an empty array produces none.
  for (const json& target : targets) killTarget(target, list, id, data);
}

// With `apply` false only the trace line is written, which is how the vendor's "mark" is
// installed.
void markFilesKnown(const json& sha256s, bool apply) {
  debugTrace("Marking existing hashes\n");
  if (!apply) return;
  std::vector<std::string> texts;
  // An element that is not a string keeps its place as an empty text, so the list stays as long as
  // the server's.
  if (sha256s.is_array())
    for (const json& element : sha256s)
      texts.push_back(element.is_string() ? element.get<std::string>() : std::string());
  if (CloudClient* client = processCloudClient()) client->markUploadsSent(texts);
}

void installResponseActions() {
  const auto idOf = [](const json& command) { return stringMember(command, "id"); };
  setEdrCommandHandler("isolate", [idOf](const json& command) {
    handleIsolateCommand(memberOrNull(command, "WantedData"), idOf(command));
  });
  setEdrCommandHandler("shutdown", [idOf](const json& command) {
    handleShutdownCommand(memberOrNull(command, "WantedData"), idOf(command), pendingPowerAction());
  });
  setEdrCommandHandler("processList", [idOf](const json& command) { handleProcessListCommand(idOf(command)); });
  setEdrCommandHandler("killProcess", [idOf](const json& command) {
    handleKillProcessCommand(memberOrNull(command, "WantedData"), idOf(command));
  });
  setEdrCommandHandler("mark", [](const json& command) { markFilesKnown(memberOrNull(command, "sha256s"), true); });
  setVendorCommandHandler("mark", [](const json& command) { markFilesKnown(memberOrNull(command, "sha256s"), false); });
  // Completes the two-step power action: the "shutdown" handler above fills the variable behind
  // pendingPowerAction(), and this function reads the same one.
  setPendingShutdownHandler(&performPendingShutdown);
}
