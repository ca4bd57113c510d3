#include "cloud/CloudClient.h"
#include "cloud/EventAssembly.h"

#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"

#include <algorithm>
#include <cstdio>

namespace {

using EventAssembly::detailOf;
using EventAssembly::makeEvent;
using EventAssembly::wrapped;

constexpr EventCategory kCategoryEvent = 0;
constexpr EventObjectType kTypeFile = 2;
constexpr EventObjectType kTypeProductLog = 8;
constexpr EventTrigger kTriggerRead = 2;
constexpr EventTrigger kTriggerWrite = 3;
constexpr EventTrigger kTriggerReport = 18;
// The inventory the monitors announce when they start: the daemon's own doing, not a user's.
constexpr EventTrigger kTriggerSeen = 19;
constexpr EventEngine kEngineGuard = 0;
constexpr EventEngine kEngineEdr = 15;
// The product log's "no action" and "no switch": neither has a name on the wire.
constexpr LogAction kNoLogAction = 38;
constexpr int32_t kNoSwitchState = 2;
// A detection becomes up to four rows (one for each destination, the file's inventory row and its
// file record), any other file event up to two.
constexpr int64_t kDetectionRows = 4;
constexpr int64_t kFileEventRows = 2;

}  // namespace

bool CloudClient::admitUserEvent(const std::wstring& user, const EventHeader& header, const std::string& content,
                                 int64_t rows) {
  UserEventBudget::Summary due;
  const bool admitted =
      userEventBudget.admit(user, eventObjectTypeName(header.Type), content, rows, clockSeconds(), &due);
  // Told before the event that ends a stretch of held-back ones.
  if (due.events > 0) tellHeldBack(due);
  return admitted;
}

void CloudClient::tellHeldBackEvents() {
  for (const UserEventBudget::Summary& summary : userEventBudget.dueSummaries(clockSeconds())) tellHeldBack(summary);
}

void CloudClient::tellHeldBack(const UserEventBudget::Summary& summary) {
  std::string kinds;
  for (const auto& [kind, count] : summary.byKind) {
    if (!kinds.empty()) kinds += ", ";
    kinds += (kind.empty() ? std::string("other") : kind) + " " + std::to_string(count);
  }
  const std::string user = summary.user.empty() ? std::string("(unknown)") : cutLogText(summary.user);
  const std::string why =
      "repeats of one content, or past " + std::to_string(userEventBudget.limits().rowsPerSecond) + " rows a second";
  char details[1024];
  std::snprintf(details, sizeof details,
                "Events of user %s not stored one by one: %llu since the last summary (%s), %llu in all (%s)",
                user.c_str(), static_cast<unsigned long long>(summary.events), kinds.c_str(),
                static_cast<unsigned long long>(summary.total), why.c_str());
  EventHeader header;
  header.Time = currentTime(kTimeMilliseconds);
  header.Category = kCategoryEvent;
  header.Type = kTypeProductLog;
  header.Trigger = kTriggerReport;
  header.Engine = kEngineEdr;
  header.UserName = summary.user;
  header.Detected = false;
  LogEntry entry;
  entry.action = kNoLogAction;
  entry.switchState = kNoSwitchState;
  entry.succeeded = true;
  entry.actionNumber = static_cast<int32_t>(std::min<uint64_t>(summary.events, INT32_MAX));
  entry.details = fromUtf8(details);
  publishLogEntry(header, entry);
  // The running total goes in the line, so a line the log's own throttle holds back loses no
  // count: the next one written carries it.
  logUserLine(kUnknownUser, "cloud events held back", "INFO ",
              "Events of user %s not stored one by one: %llu so far (%s)\n", user.c_str(),
              static_cast<unsigned long long>(summary.total), why.c_str());
}

void CloudClient::queueEvent(const EventDocument& event) { enqueueEvent(event); }

int64_t CloudClient::insertInventory(const char* type, const EventDocument& event, bool inventory) {
  const int32_t sentToEdr = isCategoryEnabled(type, "SystemInfo", "", false, "");
  const nlohmann::json key{{"GUID", newUuidString()}};
  cloudStore->addCloudData(inventory ? "Repository" : "Event", key, event, sentToEdr, 0);
  return 0;
}

int64_t CloudClient::publishAutorun(const EventDocument& event, bool inventory) {
  return insertInventory("Autorun", event, inventory);
}

int64_t CloudClient::publishSoftware(const EventDocument& event, bool inventory) {
  insertInventory("Software", event, inventory);
  if (!inventory) storeSoftwareList();
  return 0;
}

void CloudClient::storeSoftwareList() {
  if (!callbacks.getPackagesJson) return;
  nlohmann::json packages = nlohmann::json::array();
  // A list that could not be read is no empty list: the stored one stays.
  if (!callbacks.getPackagesJson(packages, false)) return;
  cloudStore->setConfig("softwares", eventJsonText(nlohmann::json{{"entries", packages}}));
}

void CloudClient::publishKernelModuleEvent(const EventHeader& header, const ProcessInfo& process,
                                           const ModuleList& modules) {
  if (process.processId == 0) return;
  if (startsWithWide(toLowerWide(process.executable.path), toLowerWide(dataDirectory))) return;
  const nlohmann::json to = wrapped("Process", serializeProcessInfo(process));
  EventHeader moduleHeader = header;
  for (const auto& [name, observedSeconds] : modules) {
    // The monitor notes seconds; every event time is in milliseconds.
    moduleHeader.Time = observedSeconds * 1000;
    FileDetails module;
    module.path = name;
    enqueueEvent(makeEvent(moduleHeader, wrapped("File", serializeFileInfo(module)), to, nlohmann::json::object()));
  }
}

void CloudClient::publishProcessEvent(const EventHeader& header, const ProcessInfo& source, const ProcessInfo& target) {
  if (source.processId == 0) return;
  if (startsWithWide(toLowerWide(source.executable.path), toLowerWide(dataDirectory))) return;
  if (header.Trigger != kTriggerSeen && !admitUserEvent(source.userName, header, std::string(), 1)) return;
  enqueueEvent(makeEvent(header, wrapped("Process", serializeProcessInfo(source)),
                         wrapped("Process", serializeProcessInfo(target)), nlohmann::json::object()));
}

void CloudClient::publishFileEvent(const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                                   const DetectionInfo& detection, const NetworkConnection& connection) {
  // Before anything is built: a user's flood of one content is mostly repeats. The content of one
  // verdict: the same bytes detected (or seen) again under another name.
  if (header.Engine == kEngineGuard) {
    const std::string content =
        file.hashes.sha256.empty() ? std::string() : file.hashes.sha256 + (header.Detected ? " detected" : " seen");
    if (!admitUserEvent(process.userName, header, content, header.Detected ? kDetectionRows : kFileEventRows)) return;
  }
  nlohmann::json from = nlohmann::json::object();
  nlohmann::json to = nlohmann::json::object();
  if (!connection.source.address.empty()) {
    from = wrapped("Connection", serializeConnection(connection));
    to = wrapped("File", serializeFileInfo(file));
  } else if (process.processId == 0) {
    to = wrapped("File", serializeFileInfo(file));
  } else if (header.Trigger == kTriggerRead) {
    from = wrapped("File", serializeFileInfo(file));
    to = wrapped("Process", serializeProcessInfo(process));
  } else {
    from = wrapped("Process", serializeProcessInfo(process));
    to = wrapped("File", serializeFileInfo(file));
  }
  enqueueEvent(makeEvent(header, std::move(from), std::move(to), detailOf(header, detection)));

  if (file.path.empty()) return;
  if (header.Detected)
    enqueueFileRecord(file, 2);
  else if (header.Type == kTypeFile && header.Trigger == kTriggerWrite)
    enqueueFileRecord(file, 1);
}

void CloudClient::publishConnectionEvent(const EventHeader& header, const ProcessInfo& process,
                                         const NetworkConnection& connection, const DetectionInfo& detection) {
  // A socket no process was found for is charged to the account it belongs to, which the monitor
  // gives as the user of the (unwritten) process part.
  if (header.Trigger != kTriggerSeen && !admitUserEvent(process.userName, header, std::string(), 1)) return;
  nlohmann::json from = nlohmann::json::object();
  nlohmann::json to = nlohmann::json::object();
  auto processSide = [&] {
    return process.processId != 0 ? wrapped("Process", serializeProcessInfo(process)) : nlohmann::json::object();
  };
  if (connection.direction == kTrafficOutgoing) {
    from = processSide();
    to = wrapped("Connection", serializeConnection(connection));
  } else if (connection.direction == kTrafficIncoming) {
    from = wrapped("Connection", serializeConnection(connection));
    to = processSide();
  }
  enqueueEvent(makeEvent(header, std::move(from), std::move(to), detailOf(header, detection)));
}

void CloudClient::publishLogEntry(const EventHeader& header, const LogEntry& entry) {
  enqueueEvent(
      makeEvent(header, nlohmann::json::object(), wrapped("Log", serializeLogEntry(entry)), nlohmann::json::object()));
}
