#include "cloud/CloudClient.h"
#include "cloud/EventAssembly.h"

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/UserLines.h"

namespace {

using EventAssembly::detailOf;
using EventAssembly::makeEvent;
using EventAssembly::wrapped;

constexpr EventObjectType kTypeFile = 2;
constexpr EventTrigger kTriggerRead = 2;
constexpr EventTrigger kTriggerWrite = 3;
constexpr EventEngine kEngineGuard = 0;

}  // namespace

bool CloudClient::admitGuardEvent(const std::wstring& user, const EventHeader& header, const FileDetails& file) {
  // The content of one verdict: the same bytes detected (or seen) again under another name.
  const std::string content =
      file.hashes.sha256.empty() ? std::string() : file.hashes.sha256 + (header.Detected ? " detected" : " seen");
  uint64_t heldBack = 0;
  uint64_t total = 0;
  const bool admitted = guardEventBudget.admit(user, content, clockSeconds(), &heldBack, &total);
  // The running total goes in the line, so a line the log's own throttle holds back loses no
  // count: the next one written carries it.
  if (admitted && heldBack > 0)
    logUserLine(kUnknownUser, "cloud events held back", "INFO ",
                "Guard events of user %s not stored one by one: %llu so far (repeats of one content)\n",
                cutLogText(user).c_str(), static_cast<unsigned long long>(total));
  return admitted;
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
  enqueueEvent(makeEvent(header, wrapped("Process", serializeProcessInfo(source)),
                         wrapped("Process", serializeProcessInfo(target)), nlohmann::json::object()));
}

void CloudClient::publishFileEvent(const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                                   const DetectionInfo& detection, const NetworkConnection& connection) {
  // Before anything is built: a user's flood of one content is mostly repeats.
  if (header.Engine == kEngineGuard && !admitGuardEvent(process.userName, header, file)) return;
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
