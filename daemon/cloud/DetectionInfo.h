#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/FileDetails.h"

// The detection part of an event: how the object was scanned, what kind of object it was,
// which rules matched and what was done about each. Every enumeration is a plain integer whose
// value outside its table goes out as the empty text.

using DetectionAccessType = int32_t;    // 0 "OnDemand", 1 "OnAccess"
using DetectionScanType = int32_t;      // 0 "Guard" .. 7 "Email"
using DetectionDestination = int32_t;   // 1 "Cloud", 2 "EDR", 3 "All"
using DetectionSeverity = int32_t;      // 0 "Information" .. 4 "Critical"; 2 and 3 both "High"
using DetectionStage = int32_t;         // 0 "VLStage" .. 3 "IOCRule"
using DetectionRuleType = int32_t;      // 0 "Regex", 1 "YARA", 2 "Hash", 3 "Rule"
using DetectionActionType = int32_t;    // 0 "Clean" .. 8 "KillProcess"
using DetectionActionKind = int32_t;    // 0 "Force" .. 3 "Custom"
using DetectionActionStatus = int32_t;  // 0 "Success", 1 "Failed"

struct MitreTechnique {
  std::string id;
  std::string name;
};

struct DetectionAction {
  DetectionActionType type = 0;
  DetectionActionKind kind = 0;
  DetectionActionStatus status = 0;
  std::wstring text;            // carried, never written
  std::wstring quarantinePath;  // empty when no copy was kept
};

struct DetectionRule {
  uint64_t id = 0;
  std::wstring name;
  DetectionSeverity severity = 0;
  DetectionStage stage = 0;
  int32_t category = 0;  // 0 the system's own; no other value has a name
  int32_t ruleSet = 0;   // 0 the system's own; no other value has a name
  DetectionRuleType type = 0;
  std::vector<MitreTechnique> mitre;
  std::vector<DetectionAction> actions;
};

struct DetectionInfo {
  DetectionAccessType accessType = 0;
  DetectionScanType scanType = 0;
  DetectionType detectionType = 0;
  std::vector<DetectionRule> rules;
  bool absoluteDetection = false;
  DetectionDestination destination = 0;
};

std::string detectionAccessTypeName(DetectionAccessType value);
std::string detectionScanTypeName(DetectionScanType value);
std::string detectionDestinationName(DetectionDestination value);
std::string detectionSeverityName(DetectionSeverity value);
std::string detectionStageName(DetectionStage value);
std::string detectionRuleTypeName(DetectionRuleType value);
std::string detectionActionTypeName(DetectionActionType value);
std::string detectionActionKindName(DetectionActionKind value);
std::string detectionActionStatusName(DetectionActionStatus value);

// All six members always; "Rules" is an empty array when nothing matched.
nlohmann::json serializeScanContext(const DetectionInfo& context);
// All nine members always. "ID" is a decimal text: a JSON number would not survive a reader
// that takes numbers as signed or as doubles.
nlohmann::json serializeDetectionRule(const DetectionRule& rule);
inline nlohmann::json serializeDetection(const DetectionInfo& detection) { return serializeScanContext(detection); }
