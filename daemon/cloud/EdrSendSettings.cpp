/*
 * Folds a list of type and value items into the EDR configuration document. applySendSettings
 * reads the document, edits a copy of its "SendSetting" and saves both together at the end. The
 * send time is the exception: it goes straight into the document. The helpers share one `changed`
 * flag, which they raise but never clear, so it tells at the end whether any item made a
 * difference.
 */
#include "cloud/EdrSendSettings.h"

#include "settings/EdrConfigDocument.h"

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Type 19 lies beyond the category table, while 9 and 11 are also ordinary categories in it,
// "WriteFile" and "Firewall".
constexpr int kSendTimeType = 19;
constexpr int kWriteFileType = 9;
constexpr int kFirewallType = 11;

// The "SendSetting" member each item type sets, by type 1..18.
const char* const kCategories[] = {
    "IPS",         "WebControl", "Wmi",       "Registry",  "Memory",   "AppControl",
    "AntiRootkit", "Grivlock",   "WriteFile", "SystemLog", "Firewall", "FileDetection",
    "Process",     "Module",     "Autorun",   "Hardware",  "Software", "WindowsEventLog"};
constexpr int kCategoryCount = sizeof kCategories / sizeof kCategories[0];

// A member that is absent or not a JSON integer reads as 0; wider values keep their low 32 bits.
int32_t integerOf(const json& object, const char* member) {
  if (!object.is_object()) return 0;
  const auto found = object.find(member);
  if (found == object.end() || !found->is_number_integer()) return 0;
  return static_cast<int32_t>(found->get<int64_t>());
}

// Letters and digits only, or the single "*": anything else could widen the filter in ways
// the server did not mean (paths, wildcards, separators).
bool keptFileType(const json& element) {
  if (!element.is_string()) return false;
  const std::string& text = element.get_ref<const std::string&>();
  // Tested before the loop, which would refuse it. With this order "*" and "docx" pass, "*.exe"
  // does not.
  if (text == "*") return true;
  // The loop below would accept an empty text, having no character to refuse.
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool setSendTimeCode(json& document, int32_t code, bool& changed) {
  int seconds = 30;
  switch (code) {
    case -2:
      seconds = 5;
      break;
    case -1:
      seconds = 10;
      break;
    case 1:
      seconds = 120;
      break;
    case 2:
      seconds = 300;
      break;
    default:
      break;
  }
  // Indexing an array or a number by a member name throws, so anything but an object is replaced
  // first.
  if (!document.is_object()) document = json::object();
  // An absent "sendTime" reads as 0, which no code yields, so the first call stores a value and
  // raises the flag.
  if (integerOf(document, "sendTime") != seconds) {
    document["sendTime"] = seconds;
    changed = true;
  }
  return true;
}

bool setSendTimeCodeChecked(json& document, int32_t code, bool& changed) {
  if (code < -2 || code > 2) return false;
  return setSendTimeCode(document, code, changed);
}

int applyFileTypeFilter(const json& item, json& sendSetting, bool& changed) {
  const int32_t source = integerOf(item, "writeSource");
  // The unsigned cast catches negatives too: -1 becomes 4294967295 and is refused.
  if (static_cast<uint32_t>(source) > 1) return 0;
  if (integerOf(sendSetting, "wfSource") != source) {
    sendSetting["wfSource"] = source;
    changed = true;
  }
  if (source == 1) {
    json kept = json::array();
    const auto types = item.find("fileTypes");
    if (types != item.end() && types->is_array())
      for (const json& element : *types)
        if (keptFileType(element)) kept.push_back(element);
    // When no type survives the check, the stored list stays. Arrays compare in order, so the same
    // types rearranged count as a change.
    if (!kept.empty() && (!sendSetting.contains("FileTypes") || sendSetting["FileTypes"] != kept)) {
      sendSetting["FileTypes"] = kept;
      changed = true;
    }
  }
  return 1;
}

void applySendSettings(const json& items, EdrConfigDocument& configs) {
  json document = configs.sync(false, json());
  if (!document.is_object()) document = json::object();
  json sendSetting = document.contains("SendSetting") && document["SendSetting"].is_object() ? document["SendSetting"]
                                                                                             : json::object();
  bool changed = false;
  if (items.is_array()) {
    for (const json& item : items) {
      const int32_t type = integerOf(item, "type");
      const int32_t value = integerOf(item, "value");
      // Must come before the range test below, which would drop 19 as above the 18 categories.
      if (type == kSendTimeType) {
        setSendTimeCodeChecked(document, value, changed);
        continue;
      }
      // The firewall takes 0 to 2, the other categories 0 or 1.
      const uint32_t highest = type == kFirewallType ? 2 : 1;
      if (static_cast<uint32_t>(value) > highest || type < 1 || type > kCategoryCount) continue;
      if (type == kWriteFileType) applyFileTypeFilter(item, sendSetting, changed);
      const char* category = kCategories[type - 1];
      // An absent category reads as 0, so a 0 for it stores nothing. Type 13 with value 1 sets
      // kCategories[12], "Process", to 1.
      if (integerOf(sendSetting, category) != value) {
        sendSetting[category] = value;
        changed = true;
      }
    }
  }
  if (!changed || !items.is_array() || items.empty()) return;
  // The edits were made on a copy; without this line only "sendTime" would be saved.
  document["SendSetting"] = sendSetting;
  configs.sync(true, document);
}

void applySendSettings(const json& items) { applySendSettings(items, sharedEdrConfigDocument()); }
