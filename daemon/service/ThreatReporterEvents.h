#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/VolumeFacts.h"

// The parts of the file event the threat reporter builds for the cloud client. The reporter
// fixes their values; how the cloud client names them on the wire is its own business.

struct EventHeader {
  int64_t time = 0;  // milliseconds since 1970
  int32_t category = 0;
  int32_t objectType = 0;
  int32_t trigger = 0;
  int32_t engine = 0;
  std::wstring userName;
  bool detected = false;
  uint8_t flagByte = 0;
  int32_t value = 0;
};

struct EventAction {
  int32_t code = 0;
  int32_t value = 0;
  bool flag = false;
  std::wstring text;
  std::wstring quarantinePath;
};

using EventTag = std::pair<std::wstring, std::wstring>;

struct EventDetection {
  std::wstring name;
  std::vector<EventTag> tags;
  int32_t classification = 2;
  int32_t severity = 0;
  int32_t state = 0;
  std::vector<EventAction> actions;
};

struct EventScanContext {
  int32_t accessKind = 2;
  int32_t originKind = 8;
  int32_t kindValue = 23;
  std::vector<EventDetection> entries;
  uint8_t flagByte = 0;
  int32_t closingValue = 3;
};

struct EventSignature {
  std::wstring texts[13];
  int32_t status = 0;
};

struct EventSignatureGroup {
  int32_t first = 3;
  int32_t second = 5;
  std::vector<EventSignature> signatures;
};

struct EventFileInfo {
  std::wstring path;
  std::string identifierText;
  uint64_t size = 0;
  int32_t extraInt = 0;
  uint64_t createdTime = 0;
  uint64_t modifiedTime = 0;
  uint64_t accessedTime = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::vector<std::wstring> versionTexts;  // seven, when the file's PE facts were read
  std::vector<EventSignatureGroup> signatureGroups;
  int32_t peInfoState = 2;  // 0 when the PE facts were read
  std::wstring quarantinePath;
  int32_t fileState = 0;
  bool hasVolume = false;  // the volume facts are filled only for a named file
  VolumeFacts volume;
};

struct EventProcessInfo {
  int32_t processId = -1;
  std::wstring guid;
  std::wstring commandLine;
  std::wstring name;
  std::wstring userName;
  std::wstring executablePath;
  uint64_t executableSize = 0;
  int64_t executableModified = 0;
  int64_t executableAccessed = 0;
  int32_t executableStorageType = 0;
  uint64_t executableTotalSpace = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string executableIdentity;
  int32_t parentProcessId = -1;
  std::wstring parentGuid;
  std::wstring parentCommandLine;
  std::wstring parentName;
};

struct EventNetworkInfo {
  int32_t kind = 6;
  int32_t mode = 3;
  std::string address;
  int32_t port = 0;
};
