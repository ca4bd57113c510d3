// The detection part of events: the scan context, its rules and their actions.
#include "cloud/EventDocument.h"
#include "cloud/DetectionInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The expected strings list members alphabetically, because nlohmann::json keeps object members
// sorted by name; the order in which a serializer sets them does not matter.
std::string text(const nlohmann::json& json) { return eventJsonText(json); }

// Leaves mitre and actions empty, which is what ruleText expects with its fixed empty "Mitre" and
// "Actions" arrays. The name is fixed on both sides as well, so change the two helpers together.
DetectionRule rule(uint64_t id, DetectionSeverity severity, DetectionStage stage, int32_t category, int32_t ruleSet,
                   DetectionRuleType type) {
  DetectionRule r;
  r.id = id;
  r.name = L"Trojan.Test";
  r.severity = severity;
  r.stage = stage;
  r.category = category;
  r.ruleSet = ruleSet;
  r.type = type;
  return r;
}

// The names go into the JSON unescaped, so pass plain text without quotes or backslashes. The ID
// is a quoted string, which keeps all 64 bits even for readers that hold numbers as doubles.
std::string ruleText(const char* id, const char* severity, const char* stage, const char* category, const char* ruleSet,
                     const char* type) {
  return std::string(R"({"Actions":[],"Category":")") + category + R"(","ID":")" + id +
         R"(","Mitre":[],"Name":"Trojan.Test","RuleSet":")" + ruleSet + R"(","Severity":")" + severity +
         R"(","Status":")" + stage + R"(","Type":")" + type + R"("})";
}

TEST(DetectionRuleJson, Golden) {
  // Each numeric field is looked up in its own list of names, and a value outside the list gives
  // an empty string while the member stays. Severity 2 and 3 share "High", so 4 is "Critical" and
  // 5 is the first value without a name. Stage and type end at 3; category and rule set have a
  // name for 0 alone.
  const struct {
    const char* what;
    DetectionRule in;
    std::string out;
  } cases[] = {
      {"ID 0, first names", rule(0, 0, 0, 0, 0, 0),
       ruleText("0", "Information", "VLStage", "Quorvex", "Quorvex", "Regex")},
      {"ID with all bits set, last names", rule(UINT64_MAX, 4, 3, 0, 0, 3),
       ruleText("18446744073709551615", "Critical", "IOCRule", "Quorvex", "Quorvex", "Rule")},
      {"severity 2", rule(7, 2, 1, 0, 0, 1), ruleText("7", "High", "Stage", "Quorvex", "Quorvex", "YARA")},
      {"severity 3 is High too", rule(7, 3, 2, 0, 0, 2),
       ruleText("7", "High", "Publish", "Quorvex", "Quorvex", "Hash")},
      {"past every table", rule(1, 5, 4, 1, 1, 4), ruleText("1", "", "", "", "", "")},
      {"category 1, rule set 0", rule(1, -1, -1, 1, 0, -1), ruleText("1", "", "", "", "Quorvex", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeDetectionRule(c.in)), c.out) << c.what;

  DetectionRule full = rule(42, 2, 0, 0, 0, 2);
  // The second technique has no name and is still written, with an empty "Name".
  full.mitre = {{"T1059", "Command and Scripting Interpreter"}, {"Tactic_001.Technique_0059.0003", ""}};
  // The first action's "never written" text must not show up in the output, while its path must
  // come out as UTF-8: U+00E9 becomes the two bytes C3 A9. The third action lies just past the
  // named values and the fourth below them; both keep their place in the array with empty names.
  full.actions = {DetectionAction{0, 0, 0, L"never written", L"/q/\u00e9.qrn"}, DetectionAction{8, 3, 1, L"", L""},
                  DetectionAction{9, 4, 2, L"", L""}, DetectionAction{-1, -1, -1, L"", L""}};
  EXPECT_EQ(
      text(serializeDetectionRule(full)),
      "{\"Actions\":[{\"Kind\":\"Force\",\"QuarantinePath\":\"/q/"
      "\xc3\xa9.qrn\",\"Status\":\"Success\",\"Type\":\"Clean\"},"
      "{\"Kind\":\"Custom\",\"QuarantinePath\":\"\",\"Status\":\"Failed\",\"Type\":\"KillProcess\"},"
      "{\"Kind\":\"\",\"QuarantinePath\":\"\",\"Status\":\"\",\"Type\":\"\"},"
      "{\"Kind\":\"\",\"QuarantinePath\":\"\",\"Status\":\"\",\"Type\":\"\"}],"
      "\"Category\":\"Quorvex\",\"ID\":\"42\",\"Mitre\":[{\"ID\":\"T1059\",\"Name\":\"Command and Scripting "
      "Interpreter\"},"
      "{\"ID\":\"Tactic_001.Technique_0059.0003\",\"Name\":\"\"}],\"Name\":\"Trojan.Test\",\"RuleSet\":\"Quorvex\","
      "\"Severity\":\"High\",\"Status\":\"VLStage\",\"Type\":\"Hash\"}")
      << "techniques and actions in order; an action of type 9 keeps its other members";
}

// Leaves the rules empty, so the table below covers the scalar members alone.
DetectionInfo context(DetectionAccessType access, DetectionScanType scan, DetectionType type, bool absolute,
                      DetectionDestination destination) {
  DetectionInfo c;
  c.accessType = access;
  c.scanType = scan;
  c.detectionType = type;
  c.absoluteDetection = absolute;
  c.destination = destination;
  return c;
}

TEST(ScanContextJson, Golden) {
  // Destination names run from 1 to 3, so 0 is as nameless as 4, whereas access, scan and
  // detection type start at 0. The last named values are 1, 7 and 22, and one past each (2, 8, 23)
  // gives an empty string.
  const struct {
    const char* what;
    DetectionInfo in;
    const char* out;
  } cases[] = {
      {"first names, no rules", context(0, 0, 0, false, 1),
       R"({"AccessType":"OnDemand","Destination":"Cloud","HasAbsoluteDetection":false,"Rules":[],"ScanType":"Guard","Type":"CommandLine"})"},
      {"last names", context(1, 7, 22, true, 3),
       R"({"AccessType":"OnAccess","Destination":"All","HasAbsoluteDetection":true,"Rules":[],"ScanType":"Email","Type":"BruteForceLogin"})"},
      {"scan type 6, destination 2", context(0, 6, 16, false, 2),
       R"({"AccessType":"OnDemand","Destination":"EDR","HasAbsoluteDetection":false,"Rules":[],"ScanType":"Registry","Type":"SharedFolder"})"},
      {"past every table, destination 0", context(2, 8, 23, false, 0),
       R"({"AccessType":"","Destination":"","HasAbsoluteDetection":false,"Rules":[],"ScanType":"","Type":""})"},
      {"negative values", context(-1, -1, UINT32_MAX, false, -1),
       R"({"AccessType":"","Destination":"","HasAbsoluteDetection":false,"Rules":[],"ScanType":"","Type":""})"},
      {"destination 4", context(0, 0, 0, false, 4),
       R"({"AccessType":"OnDemand","Destination":"","HasAbsoluteDetection":false,"Rules":[],"ScanType":"Guard","Type":"CommandLine"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeScanContext(c.in)), c.out) << c.what;

  DetectionInfo two = context(0, 1, 3, false, 3);
  // The second rule has severity 1, "Warning", the one named severity the rule table above leaves
  // out.
  two.rules = {rule(1, 0, 0, 0, 0, 0), rule(2, 1, 0, 0, 0, 0)};
  EXPECT_EQ(text(serializeScanContext(two)),
            R"({"AccessType":"OnDemand","Destination":"All","HasAbsoluteDetection":false,"Rules":[)" +
                ruleText("1", "Information", "VLStage", "Quorvex", "Quorvex", "Regex") + "," +
                ruleText("2", "Warning", "VLStage", "Quorvex", "Quorvex", "Regex") +
                R"(],"ScanType":"Quick","Type":"RootkitFile"})");
  // Both entry points must give the same text for the same input, rules included.
  EXPECT_EQ(text(serializeDetection(two)), text(serializeScanContext(two)));
}

}  // namespace
