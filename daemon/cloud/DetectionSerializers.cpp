/*
 * Builds the JSON that describes a detection, from the scan as a whole down to each action taken.
 * serializeScanContext writes the scan's members and calls serializeDetectionRule for each matched
 * rule, which in turn runs serializeAction for each of its actions. Numbers become texts through
 * tables indexed by the value itself, so an entry's position is its meaning: inserting or
 * reordering entries renames values that producers already send. The only shared state is these
 * constant tables.
 */
#include "cloud/DetectionInfo.h"

#include <cstdio>

#include "cloud/NameTable.h"
#include "foundation/TextEncoding.h"

namespace {

const char* const kAccessTypeNames[] = {"OnDemand", "OnAccess"};
const char* const kScanTypeNames[] = {"Guard",  "Quick",   "Full",     "CriticalArea",
                                      "Custom", "Rootkit", "Registry", "Email"};
// The null entry holds place 0, so that 1 gives "Cloud". A DetectionInfo whose destination was
// never set has 0 and goes out with an empty name.
const char* const kDestinationNames[] = {nullptr, "Cloud", "EDR", "All"};
// Both 2 and 3 give "High", so the number cannot be recovered from the text. The repeat must stay,
// or 4 would no longer reach "Critical".
const char* const kSeverityNames[] = {"Information", "Warning", "High", "High", "Critical"};
const char* const kStageNames[] = {"VLStage", "Stage", "Publish", "IOCRule"};
// One table serves both "Category" and "RuleSet": 0 gives the name, 1 and above give an empty
// text.
const char* const kOwnNames[] = {"Quorvex"};
const char* const kRuleTypeNames[] = {"Regex", "YARA", "Hash", "Rule"};
const char* const kActionTypeNames[] = {"Clean", "Delete", "Ignore",        "Allow",      "Block",
                                        "Ask",   "Log",    "CleanNextBoot", "KillProcess"};
const char* const kActionKindNames[] = {"Force", "Quick", "Full", "Custom"};
const char* const kActionStatusNames[] = {"Success", "Failed"};

nlohmann::json serializeAction(const DetectionAction& action) {
  nlohmann::json out = nlohmann::json::object();
  out["Type"] = detectionActionTypeName(action.type);
  out["Kind"] = detectionActionKindName(action.kind);
  out["Status"] = detectionActionStatusName(action.status);
  // Written even when empty, so a reader learns that no copy was kept from the empty text, not
  // from an absent member.
  out["QuarantinePath"] = toUtf8(action.quarantinePath);
  return out;
}

}  // namespace

std::string detectionAccessTypeName(DetectionAccessType value) { return nameFromTable(kAccessTypeNames, value); }
std::string detectionScanTypeName(DetectionScanType value) { return nameFromTable(kScanTypeNames, value); }
std::string detectionDestinationName(DetectionDestination value) { return nameFromTable(kDestinationNames, value); }
std::string detectionSeverityName(DetectionSeverity value) { return nameFromTable(kSeverityNames, value); }
std::string detectionStageName(DetectionStage value) { return nameFromTable(kStageNames, value); }
std::string detectionRuleTypeName(DetectionRuleType value) { return nameFromTable(kRuleTypeNames, value); }
std::string detectionActionTypeName(DetectionActionType value) { return nameFromTable(kActionTypeNames, value); }
std::string detectionActionKindName(DetectionActionKind value) { return nameFromTable(kActionKindNames, value); }
std::string detectionActionStatusName(DetectionActionStatus value) { return nameFromTable(kActionStatusNames, value); }

nlohmann::json serializeScanContext(const DetectionInfo& context) {
  nlohmann::json out = nlohmann::json::object();
  out["AccessType"] = detectionAccessTypeName(context.accessType);
  out["ScanType"] = detectionScanTypeName(context.scanType);
  out["Type"] = detectionTypeName(context.detectionType);
  out["HasAbsoluteDetection"] = context.absoluteDetection;
  out["Destination"] = detectionDestinationName(context.destination);
  // Starting from array() matters: a default json value is null, and with no rules it would go out
  // as null instead of [].
  nlohmann::json rules = nlohmann::json::array();
  for (const DetectionRule& rule : context.rules) rules.push_back(serializeDetectionRule(rule));
  out["Rules"] = rules;
  return out;
}

nlohmann::json serializeDetectionRule(const DetectionRule& rule) {
  nlohmann::json out = nlohmann::json::object();
  char id[24];
  // The largest id, 18446744073709551615, has 20 digits, so 24 bytes hold it with its terminator.
  // The cast makes the argument match %llu where uint64_t is another type.
  snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(rule.id));
  out["ID"] = id;
  out["Name"] = toUtf8(rule.name);
  out["Severity"] = detectionSeverityName(rule.severity);
  out["Status"] = detectionStageName(rule.stage);  // the stage goes out under "Status"
  out["Category"] = nameFromTable(kOwnNames, rule.category);
  out["RuleSet"] = nameFromTable(kOwnNames, rule.ruleSet);
  out["Type"] = detectionRuleTypeName(rule.type);
  nlohmann::json mitre = nlohmann::json::array();
  for (const MitreTechnique& technique : rule.mitre)
    mitre.push_back(nlohmann::json{{"ID", technique.id}, {"Name", technique.name}});
  out["Mitre"] = mitre;
  nlohmann::json actions = nlohmann::json::array();
  for (const DetectionAction& action : rule.actions) actions.push_back(serializeAction(action));
  out["Actions"] = actions;
  return out;
}
