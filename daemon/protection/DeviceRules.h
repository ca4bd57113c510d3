// Device control's rules: whether a storage device that has just appeared may stay usable,
// decided from the settings `DC.Active`, `DC.DeviceRulesV3` (per device class a policy and an
// ordered list of rules) and `DC.TrustedDevice` (per device class the devices always allowed
// unless the class policy says otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SettingsDatabase;

// Kept as plain numbers: a rule's "DevType" may name any class, listed here or not.
using DeviceClass = std::int32_t;
inline constexpr DeviceClass kPortableDevice = 1;
inline constexpr DeviceClass kOpticalDrive = 3;
inline constexpr DeviceClass kFloppyDrive = 4;
inline constexpr DeviceClass kUsbDisk = 5;
inline constexpr DeviceClass kBluetoothDevice = 10;
inline constexpr DeviceClass kNetUsbDevice = 27;

using BusType = std::int32_t;
inline constexpr BusType kOtherBus = 0;
inline constexpr BusType kUsbBus = 1;
inline constexpr BusType kPciBus = 4;

// 3 allows the device; every other value blocks it (the documents use 1 and 2).
using DeviceDecision = std::int32_t;
inline constexpr DeviceDecision kDeviceAllowed = 3;

// Bits of DeviceRule::flags; the others are not looked at. Neither 0x01 nor 0x02: the rule
// matches every device of its class.
inline constexpr std::int32_t kRuleMatchesName = 0x01;
inline constexpr std::int32_t kRuleMatchesId = 0x02;
inline constexpr std::int32_t kRuleNameExact = 0x10;  // else the name must contain deviceName
inline constexpr std::int32_t kRuleIdExact = 0x20;    // else the ID must contain deviceId

struct DeviceRule {
  std::wstring deviceId;
  std::wstring deviceName;
  DeviceClass deviceClass = 0;  // the class the rule applies to
  std::int32_t flags = 0;
  DeviceDecision decision = 0;
};

struct DeviceClassPolicy {
  std::int32_t type = 0;
  std::vector<DeviceRule> rules;
};

// Position of the first occurrence of needle in haystack, comparing the ASCII letters without
// regard to case and every other character as it is; -1 when absent or when the haystack is
// empty (an empty needle is found at 0 of any other haystack).
std::int32_t indexOfIgnoreCase(const std::wstring& haystack, const std::wstring& needle);

// exact: equal without regard to ASCII case, an empty pattern matching nothing. Otherwise the
// value contains the pattern, so an empty pattern matches every value but the empty one.
bool matchesText(const std::wstring& value, const std::wstring& pattern, bool exact);

// The rule document: an entry for each of the six classes, type 0 and no rules for a class
// the document lacks; unchecked rules are dropped. An unreadable document gives six empty
// entries.
std::map<DeviceClass, DeviceClassPolicy> parseDeviceRules(const std::string& document);

// The trusted-device document: per class, its entries as rules that allow a device whose ID
// equals the entry's "ID".
std::map<DeviceClass, std::vector<DeviceRule>> parseTrustedDevices(const std::string& document);

// The decision over the two documents given, as if `DC.Active` were on.
DeviceDecision decideDeviceAccessFromDocuments(const std::string& rulesDocument, const std::string& trustedDocument,
                                               const std::wstring& deviceId, const std::wstring& deviceName,
                                               DeviceClass deviceClass, BusType busType);

// Reads the three settings afresh on every call, so a changed setting counts from the next
// device on.
DeviceDecision decideDeviceAccess(SettingsDatabase& settings, const std::wstring& deviceId,
                                  const std::wstring& deviceName, DeviceClass deviceClass, BusType busType);
// Over the process-wide settings database.
DeviceDecision decideDeviceAccess(const std::wstring& deviceId, const std::wstring& deviceName, DeviceClass deviceClass,
                                  BusType busType);
