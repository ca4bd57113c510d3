/*
 * Writes the seven header members that open an event, and turns finished JSON into text.
 * serializeEventHeader gets its names from four tables indexed by value, through the same
 * functions that others can call to compare names. eventJsonText is independent of the header and
 * takes any JSON value.
 */
#include "cloud/EventHeader.h"

#include "cloud/EventDocument.h"
#include "cloud/NameTable.h"
#include "foundation/TextEncoding.h"

namespace {

const char* const kCategoryNames[] = {"Event", "Repository"};

// The table must end at 14: kEventObjectTypeNone is 15, the first value past it. A further entry
// would give a name to headers whose type was never set, unless that constant moves as well.
const char* const kObjectTypeNames[] = {
    "Process",    "Module",   "File",     "Registry",   "WMI",   "Network", "Autorun", "OSLog",  // 0-7
    "QuorvexLog", "Hardware", "Software", "BootSector", "Email", "Audit",   "AMSI"};             // 8-14

// The same holds here: the 32 entries fill 0 to 31, and kEventTriggerNone is 32. New triggers need
// that constant moved first.
const char* const kTriggerNames[] = {"Create",
                                     "Terminate",
                                     "Read",
                                     "Write",
                                     "Clean",
                                     "Delete",
                                     "Open",
                                     "Close",  // 0-7
                                     "Load",
                                     "Unload",
                                     "CreateConnection",
                                     "Connect",
                                     "DisconnectConnection",
                                     "TransferPacket",
                                     "Add",
                                     "Remove",  // 8-15
                                     "Detection",
                                     "ChangeConfig",
                                     "Report",
                                     "Seen",
                                     "WindowsEvent",
                                     "Scan",
                                     "VssAccess",
                                     "VssDelete",  // 16-23
                                     "FileTamper",
                                     "Receive",
                                     "Send",
                                     "Access",
                                     "Login",
                                     "FailedLogin",
                                     "Change",
                                     "Execute"};  // 24-31

// The null entry keeps place 9, so that 10 stays "RecoveryModule". Engine has no "none" value: a
// header that leaves it at 0 goes out as "Guard".
const char* const kEngineNames[] = {"Guard",
                                    "Scanner",
                                    "Firewall",
                                    "WebControl",
                                    "IPS",
                                    "AppControl",
                                    "AntiRootkit",
                                    "Grivlock",
                                    "QuorvexUpdater",
                                    nullptr,
                                    "RecoveryModule",
                                    "SelfProtection",
                                    "DeviceControl",
                                    "ConfigManager",
                                    "QuorvexManagementConsoleManager",
                                    "EDR",
                                    "AutorunScanner",
                                    "SystemInfo",
                                    "ProcessMonitor",
                                    "EmailScanner",
                                    "WindowsEventLogCollector",
                                    "AMSI",
                                    "KernelModulesMonitor",
                                    "UserAndGroupManager"};

}  // namespace

std::string eventCategoryName(EventCategory value) { return nameFromTable(kCategoryNames, value); }
std::string eventObjectTypeName(EventObjectType value) { return nameFromTable(kObjectTypeNames, value); }
std::string eventTriggerName(EventTrigger value) { return nameFromTable(kTriggerNames, value); }
std::string eventEngineName(EventEngine value) { return nameFromTable(kEngineNames, value); }

// The result is a plain object that makeEvent extends with "From", "To" and "Detail", so no header
// member may take one of those names.
nlohmann::json serializeEventHeader(const EventHeader& header) {
  nlohmann::json out = nlohmann::json::object();
  out["Time"] = header.Time;
  out["Category"] = eventCategoryName(header.Category);
  out["Type"] = eventObjectTypeName(header.Type);
  out["Trigger"] = eventTriggerName(header.Trigger);
  out["Engine"] = eventEngineName(header.Engine);
  // Written even when empty, unlike the "UserName" of a process, which is left out.
  out["UserName"] = toUtf8(header.UserName);
  out["Detected"] = header.Detected;
  return out;
}

std::string eventJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
