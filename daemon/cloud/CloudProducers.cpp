// Events of the sensors that hand the cloud client one observation each: logons, registry and
// WMI changes, processes acting on processes or files, packets, rootkit findings, e-mails and
// scanned script buffers.
#include "cloud/CloudClient.h"
#include "cloud/EventAssembly.h"
#include "cloud/WebAddressScanner.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

using EventAssembly::detailOf;
using EventAssembly::makeEvent;
using EventAssembly::wrapped;

constexpr DetectionKind kKindRootkitFile = 3;
constexpr DetectionKind kKindHiddenFile = 4;
constexpr DetectionKind kKindHiddenRegistry = 7;
constexpr int32_t kRecordDetected = 2;
constexpr uint32_t kLastBootSectorType = 2;  // MBR, VBR, IPL

nlohmann::json emptyObject() { return nlohmann::json::object(); }

nlohmann::json processOf(const ProcessInfo& process) { return wrapped("Process", serializeProcessInfo(process)); }

// Process id 0 stands for "no process known": that side stays empty.
nlohmann::json knownProcessOf(const ProcessInfo& process) {
  return process.processId != 0 ? processOf(process) : emptyObject();
}

}  // namespace

// Builds the text before taking eventLock, so the lock is held only for the check and the insert.
// The lookup of the key, the limits and both insertions share one critical section, so two threads
// that report the same file cannot both queue it.
void CloudClient::enqueueEventOnce(const EventDocument& event, const std::wstring& key) {
  std::string text = eventJsonText(event);
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> guard(eventLock);
    if (seenFiles.count(key) != 0) return;
    // A refused event leaves its key out, so the next report of the file is queued.
    if (eventQueue.size() >= limits.maxEvents || eventQueueBytes + text.size() > limits.maxEventBytes) {
      // With maxEventBytes at 1000 and 900 bytes queued, a text of 100 bytes still fits and one of
      // 101 ends here. A repeated key returned earlier and is not counted as refused.
      ++refusedEventCount;
      return;
    }
    // Read before the push, since only the step from an empty to a filled queue is signalled
    // below.
    wasEmpty = eventQueue.empty();
    // The size has to be added before the move, which leaves text with unspecified content.
    eventQueueBytes += text.size();
    eventQueue.push_back(std::move(text));
    // The whole set is emptied at its limit to bound its memory, at the price that a file reported
    // earlier can be queued again. Clearing before the insert keeps the current key: with a limit
    // of 3, the fourth new key leaves a set of one.
    if (seenFiles.size() >= limits.maxSeenFiles) seenFiles.clear();
    seenFiles.insert(key);
  }
  // Signalled after the guard is gone, so the woken thread does not run straight into a held
  // eventLock.
  if (wasEmpty) eventReady.notify_one();
}

// The connection is the acting side and the process the target. The process is written even with
// id 0, unlike in the events that go through knownProcessOf.
void CloudClient::publishLogonEvent(const EventHeader& header, const ProcessInfo& process,
                                    const NetworkConnection& connection, const UserInfo& user) {
  nlohmann::json login = nlohmann::json::object();
  login["TargetUser"] = serializeUserInfo(user);
  login["LogonType"] = "";
  login["Status"] = user.logonSucceeded ? "Success" : "Failed";
  enqueueEvent(makeEvent(header, wrapped("Connection", serializeConnection(connection)), processOf(process),
                         wrapped("Login", std::move(login))));
}

// The key joins path, SHA1 and SHA256, so a file whose content changed under the same path is
// reported again. The header is not part of it: a second report that differs only in its header is
// dropped.
void CloudClient::publishFileEventOnce(const EventHeader& header, const FileDetails& file) {
  const EventDocument event = makeEvent(header, emptyObject(), wrapped("File", serializeFileInfo(file)), emptyObject());
  const std::wstring key =
      toLowerWide(file.path + L"|" + fromUtf8(file.hashes.sha1) + L"|" + fromUtf8(file.hashes.sha256));
  enqueueEventOnce(event, key);
}

void CloudClient::publishRegistryEvent(const EventHeader& header, const ProcessInfo& process,
                                       const RegistryValue& value, const DetectionInfo& detection) {
  enqueueEvent(makeEvent(header, knownProcessOf(process), wrapped("Registry", serializeRegistryValue(value)),
                         detailOf(header, detection)));
}

void CloudClient::publishWmiEvent(const EventHeader& header, const ProcessInfo& process, const WmiObjectInfo& object,
                                  const DetectionInfo& detection) {
  nlohmann::json wmi = nlohmann::json::object();
  // JSON strings hold UTF-8, so the wide texts are converted first.
  wmi["Path"] = toUtf8(object.path);
  wmi["InstanceName"] = toUtf8(object.instanceName);
  enqueueEvent(makeEvent(header, knownProcessOf(process), wrapped("WMI", std::move(wmi)), detailOf(header, detection)));
}

void CloudClient::publishProcessPairEvent(const EventHeader& header, const ProcessInfo& acting,
                                          const ProcessInfo& target, const DetectionInfo& detection) {
  // The target is known by its executable here, even when its id is 0.
  nlohmann::json to = target.executable.path.empty() ? emptyObject() : processOf(target);
  enqueueEvent(makeEvent(header, knownProcessOf(acting), std::move(to), detailOf(header, detection)));
}

// Selects the target by its id, where publishProcessPairEvent selects it by its path. A target
// with id 0 and a known path stays empty here but is written there; one with id 42 and no path is
// written here and left empty there.
void CloudClient::publishProcessPairEventByPid(const EventHeader& header, const ProcessInfo& acting,
                                               const ProcessInfo& target, const DetectionInfo& detection) {
  enqueueEvent(makeEvent(header, knownProcessOf(acting), knownProcessOf(target), detailOf(header, detection)));
}

void CloudClient::publishPacketEvent(const EventHeader& header, const ProcessInfo& process, const NetworkPacket& packet,
                                     const DetectionInfo& detection) {
  // The direction decides the sides: outgoing runs from process to packet, incoming from packet to
  // process. With another direction both sides stay empty and the event still goes out with its
  // header and detail.
  nlohmann::json from = emptyObject();
  nlohmann::json to = emptyObject();
  if (packet.connection.direction == kTrafficOutgoing) {
    from = knownProcessOf(process);
    to = wrapped("Packet", serializePacket(packet));
  } else if (packet.connection.direction == kTrafficIncoming) {
    from = wrapped("Packet", serializePacket(packet));
    to = knownProcessOf(process);
  }
  enqueueEvent(makeEvent(header, std::move(from), std::move(to), detailOf(header, detection)));
}

// The detection type picks the one object that describes the finding, and the acting side stays
// empty. The file is not const because a rootkit file gets its recordKind set in the caller's
// object.
void CloudClient::publishRootkitEvent(const EventHeader& header, FileDetails& file, const RegistryValue& value,
                                      const DetectionInfo& detection, const BootSectorInfo& bootSector) {
  nlohmann::json to = emptyObject();
  switch (detection.detectionType) {
    case kKindHiddenRegistry:
      to = wrapped("Registry", serializeRegistryValue(value));
      break;
    case kKindHiddenFile:
      to = wrapped("File", serializeFileInfo(file));
      break;
    case kKindRootkitFile:
      // A file record needs a path. Without one only the event is queued.
      if (!file.path.empty()) {
        file.recordKind = kRecordDetected;
        enqueueFileRecord(file, kRecordDetected);
      }
      to = wrapped("File", serializeFileInfo(file));
      break;
    default:
      // The cast turns a negative type into a huge number, -1 into 4294967295, so one comparison
      // admits just 0 to 2. Otherwise the target stays empty.
      if (static_cast<uint32_t>(bootSector.type) <= kLastBootSectorType)
        to = wrapped("BootSector", serializeBootSector(bootSector));
      break;
  }
  enqueueEvent(makeEvent(header, emptyObject(), std::move(to), detailOf(header, detection)));
}

// Takes no key and checks no earlier report, so unlike publishFileEventOnce it hands the same file
// to enqueueEvent at each call.
void CloudClient::publishProcessFileEvent(const EventHeader& header, const ProcessInfo& process,
                                          const FileDetails& file, const DetectionInfo& detection) {
  enqueueEvent(makeEvent(header, knownProcessOf(process), wrapped("File", serializeFileInfo(file)),
                         detailOf(header, detection)));
}

// The e-mail stands on the acting side and the process on the target side, the reverse of the file
// and registry events.
void CloudClient::publishEmailEvent(const EventHeader& header, const EmailInfo& email, const ProcessInfo& process,
                                    const DetectionInfo& detection) {
  enqueueEvent(
      makeEvent(header, wrapped("Email", serializeEmail(email)), knownProcessOf(process), detailOf(header, detection)));
}

void CloudClient::QueueAMSILogsToCloud(const EventHeader& header, const ProcessInfo& process, AmsiRecord& record,
                                       const DetectionInfo& detection) {
  debugTrace("[AMSI] in QueueAMSILogsToCloud");
  // Has to run before the record is serialized, so that addresses found in the buffer reach the
  // event. They are added to the caller's record.
  appendWebAddresses(record.buffer, record.urls);
  enqueueEvent(
      makeEvent(header, processOf(process), wrapped("AMSI", serializeAmsiRecord(record)), detailOf(header, detection)));
}
