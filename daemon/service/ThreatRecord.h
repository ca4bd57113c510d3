#pragma once

#include <cstdint>
#include <string>

#include "service/VolumeFacts.h"
#include "monitors/ProcessRecord.h"
#include "scanner/core/FileScanResult.h"
#include "service/VolumeFacts.h"

// Values of ThreatRecord::objectType, trigger and engine that the detection path uses.
constexpr int32_t kThreatObjectFile = 2;
constexpr int32_t kThreatTriggerRead = 2;
constexpr int32_t kThreatTriggerWrite = 3;
constexpr int32_t kThreatTriggerDetection = 16;
constexpr int32_t kThreatTriggerScan = 21;
constexpr int32_t kThreatTriggerUnset = 32;
constexpr int32_t kThreatEngineGuard = 0;
constexpr int32_t kThreatEngineScanner = 1;

// A detection after its final action, queued by value for the "ThreatReporter" thread, which
// turns it into one report row and one file event. The defaults are those of a fresh record;
// the final action overwrites most of them.
struct ThreatRecord {
  std::wstring path;
  std::wstring detectionName;
  int32_t status = 0;
  int32_t outcome = 0;  // action code carried out, -1 none, 9 excluded
  int32_t taskId = 0;
  std::wstring sha256Text;
  int32_t origin = 0;
  int32_t severityFlags = 0;
  std::wstring userName;
  std::wstring processPath;
  uint64_t fileSize = 0;
  int32_t extraInt = 0;
  uint64_t createdTime = 0;
  uint64_t accessedTime = 0;
  uint64_t modifiedTime = 0;
  std::wstring remoteAddress;
  FileScanResult scanResult;
  int32_t accessClass = 2;  // 2 scans; on access 1 for writing, else 0
  ProcessRecord process;
  ProcessRecord parentProcess;
  std::wstring note;
  int32_t onAccess = 0;
  int32_t reportType = 1;
  int32_t objectType = 15;
  int32_t trigger = kThreatTriggerUnset;
  int32_t engine = 24;
  uint8_t flagByte = 0;
  int32_t fileState = 0;
  std::wstring archivePath;
  std::wstring memberPath;
  std::wstring archiveType;
  int32_t depth = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
  VolumeFacts volume;
  // Whom the record's place in the threat queue is charged to (the user of the detection's
  // lines); -1 when none is known.
  int32_t lineUser = -1;
};
