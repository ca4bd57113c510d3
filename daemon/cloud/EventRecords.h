#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/FileDetails.h"

// The parts that EDR events carry besides files, each written under its key in "From", "To"
// or "Detail" of an event.

// The "Process" part.
struct ProcessInfo {
  int64_t processId = 0;
  std::wstring commandLine;
  std::wstring name;
  std::wstring userName;
  std::string guid;             // empty when unknown
  int64_t parentProcessId = 0;  // 0 unknown
  std::wstring parentCommandLine;
  std::wstring parentName;
  std::wstring parentPath;
  std::string parentGuid;
  FileDetails executable;
};
using EventProcessInfo = ProcessInfo;

using IpProtocol = int32_t;        // 0 "Any" .. 5 "UDP6"; anything else "Other"
using TrafficDirection = int32_t;  // 0 "Any", 1 "Incoming", 2 "Outgoing"
using AppProtocol = int32_t;       // 1 "DNS", 2 "HTTP", 3 "HTTPS"
constexpr TrafficDirection kTrafficIncoming = 1;
constexpr TrafficDirection kTrafficOutgoing = 2;

struct ConnectionEnd {
  std::string address;
  int64_t port = 0;
  std::string hostName;
  std::string domain;
};

// The "Connection" part.
struct NetworkConnection {
  IpProtocol ipProtocol = 0;
  TrafficDirection direction = 0;
  AppProtocol appProtocol = 0;
  ConnectionEnd source;
  ConnectionEnd destination;
};
using EventConnectionInfo = NetworkConnection;

// The "Packet" part: one packet and the connection it travelled on.
struct NetworkPacket {
  std::string content;
  int64_t size = 0;
  int64_t payloadSize = 0;
  NetworkConnection connection;
};

// A link found in a message; absent parts are empty, an absent port -1.
struct UrlParts {
  std::wstring fullText;
  std::wstring scheme;
  std::wstring domain;
  std::wstring subDomain;
  std::wstring topLevelDomain;
  std::wstring path;
  std::wstring query;
  std::wstring fragment;
  int32_t port = -1;
};

// The "Email" part.
struct EmailInfo {
  std::wstring sourceAddress;
  std::wstring destinationAddress;
  std::wstring subject;
  std::wstring body;
  std::vector<FileDetails> attachments;
  std::vector<UrlParts> links;
};

// The "TargetUser" part of a logon.
struct UserInfo {
  std::string name;
  std::string homeDirectory;
  std::string domain;
  std::wstring computerName;
  std::string guid;
  std::vector<std::string> accessTokens;
  std::vector<std::string> groups;
  bool logonSucceeded = false;  // read by the logon producer, not written here
};

// The "AMSI" part: a scanned script buffer and the addresses found in it.
struct AmsiRecord {
  std::string buffer;
  std::wstring appName;
  FileDetails scriptFile;
  std::vector<std::string> urls;
};

using BootSectorType = int32_t;  // 0 "MBR", 1 "VBR", 2 "IPL"

// The "BootSector" part.
struct BootSectorInfo {
  int32_t dirty = 0;  // non-zero when dirty
  BootSectorType type = 0;
  std::string userModeData;
  std::string kernelModeData;
  int64_t offset = 0;
  std::wstring diskId;
  std::wstring diskName;
  int32_t partitionCount = 0;
  int32_t partitionStyle = -1;  // -1 unknown
};

using LogAction = int32_t;  // 0 "QuorvexUpdate" .. 37 "EmergencyMode"; 4 and 5 have no name

// The "Log" part of a product log event.
struct LogEntry {
  LogAction action = 0;
  int32_t switchState = 0;  // 0 "Enabled", 1 "Disabled"
  bool succeeded = false;
  int32_t actionNumber = 0;
  std::wstring details;
};

std::string ipProtocolName(IpProtocol value);
std::string trafficDirectionName(TrafficDirection value);
std::string appProtocolName(AppProtocol value);
std::string bootSectorTypeName(BootSectorType value);
std::string logActionName(LogAction value);
std::string switchStateName(int32_t value);

// Process 4 goes out as the system process with nothing but its id, name and GUID.
nlohmann::json serializeProcessInfo(const ProcessInfo& process);
nlohmann::json serializeConnection(const NetworkConnection& connection);
nlohmann::json serializePacket(const NetworkPacket& packet);
nlohmann::json serializeEmail(const EmailInfo& email);
nlohmann::json serializeUrl(const UrlParts& url);
nlohmann::json serializeUserInfo(const UserInfo& user);
nlohmann::json serializeAmsiRecord(const AmsiRecord& record);
nlohmann::json serializeBootSector(const BootSectorInfo& bootSector);
nlohmann::json serializeLogEntry(const LogEntry& entry);
