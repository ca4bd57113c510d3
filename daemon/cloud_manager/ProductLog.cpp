/*
 * Turns a daemon event, numbered by type and kind, into one log entry that the cloud client
 * publishes. reportProductLogEvent first makes sure that Telvo is enabled and a client exists,
 * then has productLogRow look the pair up in kRows for engine, trigger and log action. The header
 * gets the engine and trigger, the entry gets the action and the caller's outcome, and both go out
 * together. A pair without a row, such as type 2 kind 8, is dropped silently.
 */
#include "cloud/CloudClient.h"
#include "cloud/EventHeader.h"
#include "cloud/EventRecords.h"
#include "cloud_manager/CommandLoops.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "service/ServiceCallbacks.h"

namespace {

// Engines, triggers and log actions by their numbers on the wire.
enum : int32_t {
  kGuard = 0,
  kFirewall = 2,
  kWebControl = 3,
  kAppControl = 5,
  kGrivlock = 7,
  kUpdater = 8,
  kRecoveryModule = 10,
  kSelfProtection = 11,
  kDeviceControl = 12,
  kConfigManager = 13,
  kConsoleManager = 14,
  kEdr = 15,
  kEmailScanner = 19,
};
constexpr int32_t kChangeConfig = 17;
constexpr int32_t kReport = 18;
// The log action of rows that name none: it has no name on the wire.
constexpr int32_t kNoAction = 38;
constexpr int32_t kCategoryEvent = 0;
constexpr int32_t kTypeProductLog = 8;

// One table line covers a closed range of kinds, firstKind and lastKind included; a single kind
// has both equal.
struct Row {
  int32_t type;
  int32_t firstKind;
  int32_t lastKind;
  ProductLogRow row;
  bool actionFollowsKind;  // kinds firstKind..lastKind give row.action + (kind - firstKind)
};

// The ranges of one type must not overlap, because the lookup takes the first line that fits.
// Action 0 belongs to a real row (updater, kind 3), so rows without an action need kNoAction
// rather than 0.
const Row kRows[] = {
    {2, 1, 1, {kGuard, kChangeConfig, kNoAction}, false},
    {2, 2, 2, {kFirewall, kChangeConfig, kNoAction}, false},
    {2, 3, 3, {kUpdater, kReport, 0}, false},
    {2, 4, 4, {kRecoveryModule, kReport, 6}, false},
    {2, 5, 5, {kSelfProtection, kChangeConfig, kNoAction}, false},
    {2, 6, 6, {kDeviceControl, kChangeConfig, kNoAction}, false},
    {2, 7, 7, {kConfigManager, kChangeConfig, kNoAction}, false},
    {2, 9, 9, {kGrivlock, kChangeConfig, 14}, false},
    {2, 10, 10, {kRecoveryModule, kReport, 3}, false},
    {2, 11, 11, {kConsoleManager, kReport, 34}, false},
    {2, 12, 12, {kConsoleManager, kReport, 35}, false},
    {2, 13, 15, {kDeviceControl, kReport, 7}, true},
    {2, 16, 16, {kGrivlock, kChangeConfig, 11}, false},
    {2, 17, 17, {kGrivlock, kChangeConfig, 12}, false},
    {2, 18, 19, {kGrivlock, kChangeConfig, 13}, false},
    {2, 20, 20, {kUpdater, kReport, 1}, false},
    {2, 21, 21, {kConfigManager, kReport, 10}, false},
    {2, 22, 22, {kWebControl, kChangeConfig, kNoAction}, false},
    {2, 23, 23, {kAppControl, kChangeConfig, kNoAction}, false},
    {2, 24, 24, {kGrivlock, kChangeConfig, 36}, false},
    {2, 25, 26, {kDeviceControl, kReport, 15}, true},
    {2, 27, 27, {kGrivlock, kChangeConfig, 37}, false},
    {2, 28, 34, {kEdr, kReport, 17}, true},
    {2, 35, 35, {kEmailScanner, kChangeConfig, kNoAction}, false},
    {5, 1, 3, {kDeviceControl, kReport, 24}, true},
    {10, 2, 3, {kDeviceControl, kReport, 27}, true},
    {10, 9, 10, {kDeviceControl, kReport, 29}, true},
    {13, 1, 1, {kDeviceControl, kReport, 31}, false},
    {15, 1, 1, {kDeviceControl, kReport, 33}, false},
};

}  // namespace

// Leaves `row` untouched when it returns false.
bool productLogRow(int32_t type, int32_t kind, ProductLogRow& row) {
  for (const Row& entry : kRows)
    if (entry.type == type && kind >= entry.firstKind && kind <= entry.lastKind) {
      row = entry.row;
      // Type 2 kind 14 falls in 13..15 with base action 7, giving 7 + (14 - 13) = 8. Kinds 18 and
      // 19 share action 13, as their line has the flag off.
      if (entry.actionFollowsKind) row.action += kind - entry.firstKind;
      return true;
    }
  return false;
}

void reportProductLogEvent(int32_t type, int32_t kind, bool succeeded, int32_t switchState, int32_t actionNumber,
                           const std::wstring& details) {
  CloudClient* client = processCloudClient();
  if (!isTelvoEnabled() || client == nullptr) return;
  ProductLogRow row{};
  if (!productLogRow(type, kind, row)) return;
  EventHeader header;
  header.Category = kCategoryEvent;
  header.Type = kTypeProductLog;
  header.Time = currentTime(kTimeMilliseconds);
  header.UserName = getCurrentUserName();
  header.Detected = false;
  header.Engine = row.engine;
  header.Trigger = row.trigger;
  LogEntry entry;
  entry.action = row.action;
  // The wire value is the reverse of the caller's: on (1) is sent as 0, off (0) as 1, and every
  // other number as 2.
  entry.switchState = switchState == 1 ? 0 : switchState == 0 ? 1 : 2;
  entry.succeeded = succeeded;
  entry.actionNumber = actionNumber;
  entry.details = details;
  client->publishLogEntry(header, entry);
}
