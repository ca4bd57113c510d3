/*
 * Decides from two JSON settings documents whether a device may be used. The rules and the trusted
 * devices are brought into the same rule form and joined into one ordered candidate list. The
 * policy type of the device's class can settle the matter at once; otherwise the first candidate
 * of that class that matches decides, and the policy's fallback applies when none does. No parsed
 * settings are kept between calls, so a decision made while device control is active parses both
 * documents again.
 */
#include "protection/DeviceRules.h"

#include "foundation/JsonMembers.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>

namespace {

using nlohmann::json;

struct ClassMember {
  const char* name;
  DeviceClass deviceClass;
};

// Document order; the candidate list is built in the same class order.
constexpr std::array<ClassMember, 6> kRuleMembers{{
    {"USB", kUsbDisk},
    {"CD", kOpticalDrive},
    {"Portable", kPortableDevice},
    {"Floppy", kFloppyDrive},
    {"NetUSB", kNetUsbDevice},
    {"Bluetooth", kBluetoothDevice},
}};

// Must cover the same classes as kRuleMembers: the candidate list is built by walking that table,
// so trusted entries of a class found only here would be parsed and then never tried.
constexpr std::array<ClassMember, 6> kTrustedMembers{{
    {"USBTrustedDevices", kUsbDisk},
    {"CDTrustedDevices", kOpticalDrive},
    {"PORTABLETrustedDevices", kPortableDevice},
    {"FLOPPYTrustedDevices", kFloppyDrive},
    {"NETUSBTrustedDevices", kNetUsbDevice},
    {"BLUETOOTHTrustedDevices", kBluetoothDevice},
}};

// Settings come from the management server: a document that is no JSON object reads as one
// without members, and a member of the wrong kind as its empty value, never as a failure.
json parseObject(const std::string& document) {
  // With exceptions switched off, text that does not parse yields a discarded value, which is no
  // object and so ends as an empty one below.
  json parsed = json::parse(document, nullptr, false);
  return parsed.is_object() ? std::move(parsed) : json::object();
}

// The pointer leads into the object passed in, so it is good only while that object lives
// unchanged.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool boolMember(const json& object, const char* name) {
  const json* value = member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::wstring textMember(const json& object, const char* name) {
  const json* value = member(object, name);
  return value != nullptr && value->is_string() ? fromUtf8(value->get_ref<const std::string&>()) : std::wstring();
}

// Returns a reference into the object or to the shared empty array, so callers loop without a
// check; the object has to outlive the loop, as root does in both parsers.
const json& arrayMember(const json& object, const char* name) {
  static const json kEmpty = json::array();
  const json* value = member(object, name);
  return value != nullptr && value->is_array() ? *value : kEmpty;
}

wchar_t upperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A Portable entry compared whole drops the instance number after the last "&", so that one
// entry covers every instance of the device.
std::wstring portableComparisonId(const std::wstring& id) {
  // "ABC&12" is cut to "ABC&", keeping the separator. "ABC12" has no "&" before its digits, "ABC&"
  // has no digits and "12" is digits only, so these three come back whole.
  std::size_t end = id.size();
  while (end > 0 && isDigit(id[end - 1])) --end;
  if (end == id.size() || end == 0 || id[end - 1] != L'&') return id;
  return id.substr(0, end);
}

// Each flagged test can only reject, so an entry with both bits set needs the name and the ID to
// match. The caller has already compared the class.
bool entryMatches(const DeviceRule& entry, const std::wstring& deviceId, const std::wstring& deviceName) {
  std::wstring entryId = entry.deviceId;
  if (entry.deviceClass == kPortableDevice && (entry.flags & kRuleIdExact) != 0)
    entryId = portableComparisonId(entryId);
  if ((entry.flags & kRuleMatchesName) != 0 &&
      !matchesText(deviceName, entry.deviceName, (entry.flags & kRuleNameExact) != 0))
    return false;
  if ((entry.flags & kRuleMatchesId) != 0 && !matchesText(deviceId, entryId, (entry.flags & kRuleIdExact) != 0))
    return false;
  return true;
}

}  // namespace

std::int32_t indexOfIgnoreCase(const std::wstring& haystack, const std::wstring& needle) {
  // Without the first test an empty needle would be found at 0 of an empty haystack, and a
  // "contains" rule with no text would match a device that reports none.
  if (haystack.empty() || needle.size() > haystack.size()) return -1;
  std::wstring folded = haystack;
  std::wstring pattern = needle;
  for (wchar_t& c : folded) c = upperAscii(c);
  for (wchar_t& c : pattern) c = upperAscii(c);
  // IDs of any length are compared whole; this search stays linear in their lengths.
  const auto found =
      std::search(folded.begin(), folded.end(), std::boyer_moore_searcher(pattern.begin(), pattern.end()));
  if (found == folded.end() && !pattern.empty()) return -1;
  const auto position = static_cast<std::size_t>(found - folded.begin());
  // A position too large for the return type counts as absent instead of wrapping to a wrong
  // number.
  return position <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? static_cast<std::int32_t>(position)
             : -1;
}

bool matchesText(const std::wstring& value, const std::wstring& pattern, bool exact) {
  // With equal lengths, a hit at 0 means the whole text is equal: "abcd" against "ABC" fails on
  // size, "abc" against "ABC" passes.
  if (exact) return !pattern.empty() && value.size() == pattern.size() && indexOfIgnoreCase(value, pattern) == 0;
  return indexOfIgnoreCase(value, pattern) >= 0;
}

std::map<DeviceClass, DeviceClassPolicy> parseDeviceRules(const std::string& document) {
  const json root = parseObject(document);
  std::map<DeviceClass, DeviceClassPolicy> policies;
  for (const ClassMember& cls : kRuleMembers) {
    // Indexing before the section is looked up creates the entry, which is how a class missing
    // from the document still gets type 0 and no rules.
    DeviceClassPolicy& policy = policies[cls.deviceClass];
    const json* section = member(root, cls.name);
    if (section == nullptr) continue;
    policy.type = int32Member(*section, "Type");
    for (const json& rule : arrayMember(*section, "Rules")) {
      // A rule whose "Checked" is missing or not a boolean is dropped like an unchecked one.
      if (!boolMember(rule, "Checked")) continue;
      // The class comes from the rule's own "DevType", not from the section it stands in. Document
      // order is kept because the first match decides.
      policy.rules.push_back(DeviceRule{textMember(rule, "DeviceID"), textMember(rule, "DeviceName"),
                                        int32Member(rule, "DevType"), int32Member(rule, "Flags"),
                                        int32Member(rule, "Decision")});
    }
  }
  return policies;
}

std::map<DeviceClass, std::vector<DeviceRule>> parseTrustedDevices(const std::string& document) {
  const json root = parseObject(document);
  std::map<DeviceClass, std::vector<DeviceRule>> trusted;
  for (const ClassMember& cls : kTrustedMembers) {
    std::vector<DeviceRule>& entries = trusted[cls.deviceClass];
    // The name is stored but not compared, as the flags ask for the ID only. An entry without an
    // ID matches nothing, since an exact match refuses an empty pattern.
    for (const json& device : arrayMember(root, cls.name))
      entries.push_back(DeviceRule{textMember(device, "ID"), textMember(device, "Name"), cls.deviceClass,
                                   kRuleMatchesId | kRuleIdExact, kDeviceAllowed});
  }
  return trusted;
}

DeviceDecision decideDeviceAccessFromDocuments(const std::string& rulesDocument, const std::string& trustedDocument,
                                               const std::wstring& deviceId, const std::wstring& deviceName,
                                               DeviceClass deviceClass, BusType busType) {
  std::map<DeviceClass, DeviceClassPolicy> policies = parseDeviceRules(rulesDocument);
  std::map<DeviceClass, std::vector<DeviceRule>> trusted = parseTrustedDevices(trustedDocument);

  // Because rules carry their own class, a rule written under one member is tried at that
  // member's place for the devices of the class it names.
  std::vector<const DeviceRule*> candidates;
  // Trusted entries go ahead of the rules of the same section, so they win over them. A rule under
  // "USB" with "DevType" 1 still comes before the trusted portable devices. The pointers stay
  // valid because neither map changes afterwards.
  for (const ClassMember& cls : kRuleMembers) {
    for (const DeviceRule& entry : trusted[cls.deviceClass]) candidates.push_back(&entry);
    for (const DeviceRule& rule : policies[cls.deviceClass].rules) candidates.push_back(&rule);
  }

  // Comes before the policy, so even type 2 does not block a device of this class on another bus.
  if (busType != kUsbBus && deviceClass == kNetUsbDevice) return kDeviceAllowed;

  DeviceDecision fallback = kDeviceAllowed;
  auto policy = policies.find(deviceClass);
  const std::int32_t type = policy == policies.end() ? -1 : policy->second.type;
  switch (type) {
    case 0:
      return kDeviceAllowed;
    // Blocks the whole class without trying a candidate, trusted devices included.
    case 2:
      return 1;
    // Types 1 and 3 block what no candidate matches, with decisions 1 and 2; a matching trusted
    // entry still allows its device.
    case 1:
      fallback = 1;
      break;
    case 3:
      fallback = 2;
      break;
    // Any other type, and the -1 of a class outside the six, leaves the decision to the candidates
    // and allows what none matches.
    default:
      break;
  }
  for (const DeviceRule* entry : candidates) {
    // The decision is passed on as written in the rule, so a 0 blocks as well, being other than 3.
    if (entry->deviceClass == deviceClass && entryMatches(*entry, deviceId, deviceName)) return entry->decision;
  }
  return fallback;
}

DeviceDecision decideDeviceAccess(SettingsDatabase& settings, const std::wstring& deviceId,
                                  const std::wstring& deviceName, DeviceClass deviceClass, BusType busType) {
  // Off unless set: without a stored value every device is allowed and neither document is read.
  if (settings.getInt("DC.Active", 0) == 0) return kDeviceAllowed;
  return decideDeviceAccessFromDocuments(settings.getString("DC.DeviceRulesV3", ""),
                                         settings.getString("DC.TrustedDevice", ""), deviceId, deviceName, deviceClass,
                                         busType);
}

DeviceDecision decideDeviceAccess(const std::wstring& deviceId, const std::wstring& deviceName, DeviceClass deviceClass,
                                  BusType busType) {
  return decideDeviceAccess(*SettingsDatabase::instance(), deviceId, deviceName, deviceClass, busType);
}
