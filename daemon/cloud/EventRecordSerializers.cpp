/*
 * Turns the records an event can carry into JSON: processes, connections, packets, e-mails, links,
 * users, scripts, boot sectors and log entries. Each serializer returns a new object, and larger
 * records are made by calling the serializers of their parts. Some members are written even when
 * empty, while others appear only when they hold something, so a reader must be ready for their
 * absence. Apart from the constant name tables nothing is shared, and the calls need no order.
 */
#include "cloud/EventRecords.h"

#include "cloud/NameTable.h"
#include "foundation/TextEncoding.h"

namespace {

const char* const kIpProtocolNames[] = {"Any", "ICMP", "TCP4", "TCP6", "UDP4", "UDP6"};
const char* const kDirectionNames[] = {"Any", "Incoming", "Outgoing"};
// Place 0 is null, so 0 has no name and 1 gives "DNS".
const char* const kAppProtocolNames[] = {nullptr, "DNS", "HTTP", "HTTPS"};
const char* const kBootSectorTypeNames[] = {"MBR", "VBR", "IPL"};
// Here 0 means "Enabled" and 1 "Disabled", the reverse of a boolean flag.
const char* const kSwitchStateNames[] = {"Enabled", "Disabled"};
// Entries 1 and 2 share a name, and the nulls at 4 and 5 hold their places so that 6 gives
// "RestoreQuarantine". The last entry, "EmergencyMode", is 37.
const char* const kLogActionNames[] = {"QuorvexUpdate",
                                       "VersionChanged",
                                       "VersionChanged",
                                       "BackupPerformed",
                                       nullptr,
                                       nullptr,
                                       "RestoreQuarantine",
                                       "LockScreen",
                                       "UnlockScreen",
                                       "LockScreenWrongPassword",
                                       "WrongPassword",
                                       "MBR",
                                       "Bait",
                                       "Qandrel",
                                       "Tamper",
                                       "OfflineSyncStarted",
                                       "OfflineSyncFinished",
                                       "ShutdownCommand",
                                       "IsolateCommand",
                                       "KillProcessCommand",
                                       "KillAppCommand",
                                       "IOCQuickScan",
                                       "IOCFullScan",
                                       "IOCCustomScan",
                                       "USBConnected",
                                       "DeviceConnected",
                                       "DeviceDisconnected",
                                       "VolumeMount",
                                       "VolumeUnmount",
                                       "CDBurn",
                                       "CDFormat",
                                       "TrustedNetwork",
                                       "Connection",
                                       "DocumentPrinted",
                                       "ConnectToQMS",
                                       "DisconnectFromQMS",
                                       "ACMode",
                                       "EmergencyMode"};

// On Windows the System process has the id 4.
constexpr int64_t kSystemProcessId = 4;

// Leaves the member out instead of writing an empty text. This overload stores the bytes as they
// are; the one for wide texts converts them to UTF-8 first.
void putIfNotEmpty(nlohmann::json& out, const char* key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

void putIfNotEmpty(nlohmann::json& out, const char* key, const std::wstring& text) {
  if (!text.empty()) out[key] = toUtf8(text);
}

nlohmann::json textList(const std::vector<std::string>& texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// "IP" and "Port" are present for each end, while the two names appear only when known.
nlohmann::json connectionEnd(const ConnectionEnd& end) {
  nlohmann::json out = nlohmann::json::object();
  out["IP"] = end.address;
  out["Port"] = end.port;
  putIfNotEmpty(out, "Domain", end.domain);
  putIfNotEmpty(out, "HostName", end.hostName);
  return out;
}

// A known style is announced but never named, as for partitions.
nlohmann::json bootDisk(const BootSectorInfo& b) {
  nlohmann::json disk = nlohmann::json::object();
  disk["ID"] = toUtf8(b.diskId);
  disk["Name"] = toUtf8(b.diskName);
  // A count of 0 is left out, so a reader sees no member rather than a disk with no partitions.
  if (b.partitionCount != 0) disk["PartitionCount"] = b.partitionCount;
  if (b.partitionStyle != -1) disk["PartitionStyle"] = "";
  return disk;
}

}  // namespace

std::string ipProtocolName(IpProtocol value) {
  // A value without a name becomes "Other" here instead of an empty text: 6 or -1 gives "Other",
  // while 0 is still "Any".
  const std::string name = nameFromTable(kIpProtocolNames, value);
  return name.empty() ? "Other" : name;
}

std::string trafficDirectionName(TrafficDirection value) { return nameFromTable(kDirectionNames, value); }
std::string appProtocolName(AppProtocol value) { return nameFromTable(kAppProtocolNames, value); }
std::string bootSectorTypeName(BootSectorType value) { return nameFromTable(kBootSectorTypeNames, value); }
std::string logActionName(LogAction value) { return nameFromTable(kLogActionNames, value); }
std::string switchStateName(int32_t value) { return nameFromTable(kSwitchStateNames, value); }

nlohmann::json serializeProcessInfo(const ProcessInfo& p) {
  nlohmann::json out = nlohmann::json::object();
  out["PID"] = p.processId;
  // The System process ends here with its id, a fixed name and perhaps a GUID. Whatever else the
  // record holds is dropped, so readers cannot count on "CommandLine" or "File" for it.
  if (p.processId == kSystemProcessId) {
    out["Name"] = "System";
    putIfNotEmpty(out, "GUID", p.guid);
    return out;
  }
  out["Name"] = toUtf8(p.name);
  // With no command line the executable's path stands in, so the member is empty only when both
  // are.
  out["CommandLine"] = toUtf8(p.commandLine.empty() ? p.executable.path : p.commandLine);
  putIfNotEmpty(out, "GUID", p.guid);
  putIfNotEmpty(out, "UserName", p.userName);
  // A parent is only worth naming when its command line was read; ids 0 and -1 stand for no
  // real process at all.
  if (p.processId != 0 && p.processId != -1 && p.parentProcessId != 0 && !p.parentCommandLine.empty()) {
    // The parent gets its own small object, without a "File" or a parent of its own, so the chain
    // stops after one step.
    nlohmann::json parent = nlohmann::json::object();
    parent["PID"] = p.parentProcessId;
    parent["Name"] = toUtf8(p.parentName);
    parent["Path"] = toUtf8(p.parentPath);
    parent["CommandLine"] = toUtf8(p.parentCommandLine);
    putIfNotEmpty(parent, "GUID", p.parentGuid);
    out["Parent"] = parent;
  }
  out["File"] = serializeFileInfo(p.executable);
  return out;
}

nlohmann::json serializeConnection(const NetworkConnection& c) {
  nlohmann::json out = nlohmann::json::object();
  out["IPProtocol"] = ipProtocolName(c.ipProtocol);
  out["AppProtocol"] = appProtocolName(c.appProtocol);
  out["Direction"] = trafficDirectionName(c.direction);
  // "Src" and "Dst" follow the record's two ends whatever the direction says; nothing is swapped
  // for incoming traffic.
  out["Src"] = connectionEnd(c.source);
  out["Dst"] = connectionEnd(c.destination);
  return out;
}

nlohmann::json serializePacket(const NetworkPacket& packet) {
  // The packet's members are added to the connection's own object, not nested beside it, so a new
  // connection member must not be called "Content", "Size" or "PayloadSize".
  nlohmann::json out = serializeConnection(packet.connection);
  out["Content"] = packet.content;
  out["Size"] = packet.size;
  out["PayloadSize"] = packet.payloadSize;
  return out;
}

nlohmann::json serializeEmail(const EmailInfo& email) {
  nlohmann::json out = nlohmann::json::object();
  out["SourceAddress"] = toUtf8(email.sourceAddress);
  out["DestinationAddress"] = toUtf8(email.destinationAddress);
  out["Subject"] = toUtf8(email.subject);
  putIfNotEmpty(out, "Body", email.body);
  // Attachments and links are left out when there are none; an empty array is not sent.
  if (!email.attachments.empty()) {
    nlohmann::json list = nlohmann::json::array();
    // An attachment goes through the same serializer as a process's executable, so both files have
    // the same layout.
    for (const FileDetails& file : email.attachments) list.push_back(serializeFileInfo(file));
    out["Attachments"] = list;
  }
  if (!email.links.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const UrlParts& link : email.links) list.push_back(serializeUrl(link));
    out["Links"] = list;
  }
  return out;
}

// Each part is optional, so a link with only its full text and port -1 gives just "FullPath".
nlohmann::json serializeUrl(const UrlParts& url) {
  nlohmann::json out = nlohmann::json::object();
  putIfNotEmpty(out, "FullPath", url.fullText);
  putIfNotEmpty(out, "Scheme", url.scheme);
  putIfNotEmpty(out, "Domain", url.domain);
  putIfNotEmpty(out, "SubDomain", url.subDomain);
  putIfNotEmpty(out, "TopLevelDomain", url.topLevelDomain);
  putIfNotEmpty(out, "Path", url.path);
  putIfNotEmpty(out, "Query", url.query);
  putIfNotEmpty(out, "Fragment", url.fragment);
  // Here -1 stands for no port; 0 would be written.
  if (url.port != -1) out["Port"] = url.port;
  return out;
}

nlohmann::json serializeUserInfo(const UserInfo& user) {
  nlohmann::json out = nlohmann::json::object();
  out["Name"] = user.name;
  out["Domain"] = user.domain;
  out["HomeDirectory"] = user.homeDirectory;
  // Only the computer name needs converting; the other texts are stored as they are.
  out["ComputerName"] = toUtf8(user.computerName);
  putIfNotEmpty(out, "GUID", user.guid);
  if (!user.accessTokens.empty()) out["AccessTokens"] = textList(user.accessTokens);
  if (!user.groups.empty()) out["Groups"] = textList(user.groups);
  return out;
}

nlohmann::json serializeAmsiRecord(const AmsiRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  if (!record.urls.empty()) {
    nlohmann::json list = nlohmann::json::array();
    // The record has bare texts, not split links. Each is wrapped under "FullPath", the member
    // serializeUrl uses for the whole text, so one reader can handle both.
    for (const std::string& url : record.urls) list.push_back(nlohmann::json{{"FullPath", url}});
    out["URLs"] = list;
  }
  out["AmsiBuffer"] = record.buffer;
  putIfNotEmpty(out, "AppName", record.appName);
  // A script without a path, such as one held only in memory, gets no "File"; its buffer is still
  // written above.
  if (!record.scriptFile.path.empty()) out["File"] = serializeFileInfo(record.scriptFile);
  return out;
}

nlohmann::json serializeBootSector(const BootSectorInfo& b) {
  nlohmann::json out = nlohmann::json::object();
  out["Type"] = bootSectorTypeName(b.type);
  // The number becomes a JSON boolean: any value but 0 gives true.
  out["Dirty"] = b.dirty != 0;
  out["UserModeData"] = b.userModeData;
  out["KernelModeData"] = b.kernelModeData;
  out["Offset"] = b.offset;
  out["Disk"] = bootDisk(b);
  return out;
}

nlohmann::json serializeLogEntry(const LogEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  // "Type" is the name of `action`, while "Action" is the separate number `actionNumber`; neither
  // is derived from the other.
  out["Type"] = logActionName(entry.action);
  out["Action"] = entry.actionNumber;
  out["Switch"] = switchStateName(entry.switchState);
  // The success text is "Successful", not the "Success" used for detection actions, so a reader
  // cannot compare both with one word.
  out["Status"] = entry.succeeded ? "Successful" : "Failed";
  out["Details"] = toUtf8(entry.details);
  return out;
}
