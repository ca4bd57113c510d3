/*
 * Tests the device rules from the bottom up: text matching first, then the parsing of the two JSON
 * documents, then whole decisions over a settings store. A decision draws on the active switch,
 * the policy type of the device's class, the checked rules and the trusted devices, which are
 * parsed into rules of the same form. The results of the matching test explain several decision
 * cases, above all those with an empty ID.
 */
#include "protection/DeviceRules.h"

#include "service/support/ServiceDatabases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The index counts from zero and is -1 without a match. An empty pattern is contained in a text
// that has characters but equals none, and an empty value matches nothing, not even an empty
// pattern. In "aaab" the pattern "aab" fails at 0 on its third letter and is found at 1, so the
// search must step on by one after a partial match.
TEST(DeviceRulesTest, TextMatchingFoldsOnlyAsciiLettersAndTreatsEmptyTextsApart) {
  struct Case {
    const wchar_t* value;
    const wchar_t* pattern;
    std::int32_t index;
    bool contains;
    bool equals;
  } cases[] = {
      {L"USB\\VID_1&PID_2", L"vid_1", 4, true, false},
      {L"Acme", L"aCME", 0, true, true},
      {L"Acme", L"Acme Flash", -1, false, false},
      {L"\u00e9t\u00e9", L"\u00c9T\u00c9", -1, false, false},  // only a-z fold
      {L"abc", L"", 0, true, false},                           // empty pattern
      {L"", L"", -1, false, false},                            // empty value
      {L"aaab", L"aab", 1, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(indexOfIgnoreCase(c.value, c.pattern), c.index) << c.pattern;
    // The last argument asks for equality when true and for containment when false.
    EXPECT_EQ(matchesText(c.value, c.pattern, false), c.contains) << c.pattern;
    EXPECT_EQ(matchesText(c.value, c.pattern, true), c.equals) << c.pattern;
  }
}

TEST(DeviceRulesTest, DocumentsKeepEveryClassAndReadWrongKindsAsEmpty) {
  // Of the three USB rules the second is dropped, as its Checked is a string and not true. The
  // third stays, but its members read as 0: DevType is a string, 4294967296 is 2^32 and does not
  // fit 32 bits, and 2.5 is no integer.
  const auto policies = parseDeviceRules(
      R"({"USB": {"Type": 3, "Rules": [
              {"Checked": true, "DeviceID": "A", "DeviceName": "N", "DevType": 3, "Flags": 34,
               "Decision": 1},
              {"Checked": "true", "DevType": 5, "Decision": 3},
              {"Checked": true, "DevType": "5", "Flags": 4294967296, "Decision": 2.5}]},
            "CD": {"Type": "2"}, "Floppy": []})");
  // The document names three classes, yet the result has an entry for all six, so at() finds a
  // class that was left out.
  ASSERT_EQ(policies.size(), 6u);
  const DeviceClassPolicy& usb = policies.at(kUsbDisk);
  EXPECT_EQ(usb.type, 3);
  ASSERT_EQ(usb.rules.size(), 2u);
  EXPECT_EQ(usb.rules[0].deviceId, L"A");
  EXPECT_EQ(usb.rules[0].deviceName, L"N");
  // A rule's class comes from its own DevType and not from the section it stands in, so a USB rule
  // can be about optical drives.
  EXPECT_EQ(usb.rules[0].deviceClass, kOpticalDrive);
  EXPECT_EQ(usb.rules[0].flags, 0x22);
  EXPECT_EQ(usb.rules[0].decision, 1);
  EXPECT_EQ(usb.rules[1].deviceClass, 0);
  EXPECT_EQ(usb.rules[1].flags, 0);
  EXPECT_EQ(usb.rules[1].decision, 0);
  EXPECT_EQ(policies.at(kOpticalDrive).type, 0);
  EXPECT_EQ(policies.at(kFloppyDrive).type, 0);
  // The last text lacks its closing brace: the Type 2 in it must not take effect when the document
  // as a whole cannot be parsed.
  for (const char* unreadable : {"", "00000000", "[1]", "{\"USB\": {\"Type\": 2}"})
    for (const auto& [deviceClass, policy] : parseDeviceRules(unreadable))
      EXPECT_EQ(policy.type, 0) << unreadable << " " << deviceClass;

  const auto trusted = parseTrustedDevices(
      R"({"PORTABLETrustedDevices": [{"ID": "P1", "Name": "Phone"}, {"ID": 7}],
            "CDTrustedDevices": {"ID": "not a list"}})");
  ASSERT_EQ(trusted.size(), 6u);
  const std::vector<DeviceRule>& portable = trusted.at(kPortableDevice);
  // An entry whose ID is a number is kept with an empty ID rather than dropped.
  ASSERT_EQ(portable.size(), 2u);
  EXPECT_EQ(portable[0].deviceId, L"P1");
  EXPECT_EQ(portable[0].deviceName, L"Phone");
  EXPECT_EQ(portable[0].deviceClass, kPortableDevice);
  // Trusted entries become allowing rules with flags 0x22, which compare the ID and want it equal
  // as a whole.
  EXPECT_EQ(portable[0].flags, 0x22);
  EXPECT_EQ(portable[0].decision, kDeviceAllowed);
  EXPECT_EQ(portable[1].deviceId, L"");
  EXPECT_TRUE(trusted.at(kOpticalDrive).empty());
}

// Every case rewrites the settings of one store, so each decision also shows that the
// settings are read afresh.
TEST(DeviceRulesTest, DecisionsOverTheSettingsStore) {
  // The stored ID is this text plus "1" and the refused one is this text plus "2", so they differ
  // only in character 3001; a comparison cut off at a fixed length would take them for equal.
  const std::string longId(3000, 'A');
  struct Case {
    const char* name;
    std::int32_t active;
    // Flags in these rules choose what is compared: 1 the name and 2 the ID, both by containment,
    // while adding 16 or 32 asks for equality. So 17 wants the exact name and 34 the exact ID, and
    // 0 compares nothing and fits every device of the class.
    std::string rules;
    std::string trusted;
    // For portable devices the digits after the last & of a trusted ID are removed before the
    // comparison, but those of the ID asked about are not. The stored "USB\VID_1&PID_2&17"
    // therefore matches only the form that ends in "&".
    std::wstring id;
    std::wstring deviceName;
    DeviceClass deviceClass;
    BusType bus;
    // 3 allows and 1 blocks. 2 is the default of a class of type 3, which a matching rule or
    // trusted entry replaces; type 1 falls back to 1, and type 2 gives 1 even for a trusted
    // device.
    DeviceDecision expected;
  } cases[] = {
      {"DC.Active 0 allows whatever the documents say", 0, R"({"USB": {"Type": 2}})", "", L"S1", L"", kUsbDisk, kUsbBus,
       3},
      {"empty rules document", 1, "", "", L"S1", L"", kUsbDisk, kUsbBus, 3},
      {"the store's default documents", 1, "00000000", "00000000", L"S1", L"", kUsbDisk, kUsbBus, 3},
      {"type 2 blocks a trusted device", 1, R"({"USB": {"Type": 2}})",
       R"({"USBTrustedDevices": [{"ID": "S1", "Name": "Stick"}]})", L"S1", L"", kUsbDisk, kUsbBus, 1},
      {"type 1 allows a trusted ID in another letter case", 1, R"({"USB": {"Type": 1}})",
       R"({"USBTrustedDevices": [{"ID": "AbC_12", "Name": ""}]})", L"aBc_12", L"", kUsbDisk, kUsbBus, 3},
      {"type 1 blocks an ID that only contains the trusted one", 1, R"({"USB": {"Type": 1}})",
       R"({"USBTrustedDevices": [{"ID": "AbC_12"}]})", L"AbC_123", L"", kUsbDisk, kUsbBus, 1},
      {"type 3 without a match gives 2", 1, R"({"USB": {"Type": 3}})", R"({"USBTrustedDevices": [{"ID": "S1"}]})",
       L"S2", L"", kUsbDisk, kUsbBus, 2},
      {"an unknown type defaults to allowing", 1, R"({"USB": {"Type": 9}})", "", L"S2", L"", kUsbDisk, kUsbBus, 3},
      {"Flags 0 decides every device of its class", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 0,
              "Decision": 3}]}})",
       "", L"", L"", kUsbDisk, kUsbBus, 3},
      {"0x02 without 0x20 and an empty ID matches a device with an ID", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 2,
              "DeviceID": "", "Decision": 3}]}})",
       "", L"S1", L"", kUsbDisk, kUsbBus, 3},
      {"0x02 without 0x20 and an empty ID misses a device without one", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 2,
              "DeviceID": "", "Decision": 3}]}})",
       "", L"", L"", kUsbDisk, kUsbBus, 2},
      {"0x22 and an empty ID match nothing", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 34,
              "DeviceID": "", "Decision": 3}]}})",
       "", L"S1", L"", kUsbDisk, kUsbBus, 2},
      {"a name rule needs the name to contain its text", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 1,
              "DeviceName": "flash", "Decision": 3}]}})",
       "", L"S1", L"Acme Flash Drive [/dev/sdb]", kUsbDisk, kUsbBus, 3},
      {"an exact name rule needs the whole name", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 5, "Flags": 17,
              "DeviceName": "flash", "Decision": 3}]}})",
       "", L"S1", L"Acme Flash Drive [/dev/sdb]", kUsbDisk, kUsbBus, 2},
      {"an unchecked rule is never used", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": false, "DevType": 5, "Flags": 0,
              "Decision": 3}]}})",
       "", L"S1", L"", kUsbDisk, kUsbBus, 2},
      {"a USB rule for optical drives comes before the trusted CD entries", 1,
       R"({"USB": {"Type": 0, "Rules": [{"Checked": true, "DevType": 3, "Flags": 0,
              "Decision": 1}]}, "CD": {"Type": 3}})",
       R"({"CDTrustedDevices": [{"ID": "Optical_Drive"}]})", L"Optical_Drive", L"", kOpticalDrive, kUsbBus, 1},
      {"without it the trusted CD entry lifts the default", 1, R"({"CD": {"Type": 3}})",
       R"({"CDTrustedDevices": [{"ID": "Optical_Drive"}]})", L"Optical_Drive", L"", kOpticalDrive, kUsbBus, 3},
      {"a Portable ID loses its instance number", 1, R"({"Portable": {"Type": 3}})",
       R"({"PORTABLETrustedDevices": [{"ID": "USB\\VID_1&PID_2&17"}]})", L"USB\\VID_1&PID_2&", L"", kPortableDevice,
       kUsbBus, 3},
      {"and so no longer equals the ID with the number", 1, R"({"Portable": {"Type": 3}})",
       R"({"PORTABLETrustedDevices": [{"ID": "USB\\VID_1&PID_2&17"}]})", L"USB\\VID_1&PID_2&17", L"", kPortableDevice,
       kUsbBus, 2},
      {"a USB ID keeps its number", 1, R"({"USB": {"Type": 3}})",
       R"({"USBTrustedDevices": [{"ID": "USB\\VID_1&PID_2&17"}]})", L"USB\\VID_1&PID_2&", L"", kUsbDisk, kUsbBus, 2},
      {"NetUSB off the USB bus is allowed", 1, R"({"NetUSB": {"Type": 2}})", "", L"N1", L"", kNetUsbDevice, kPciBus, 3},
      {"NetUSB on the USB bus follows its policy", 1, R"({"NetUSB": {"Type": 2}})", "", L"N1", L"", kNetUsbDevice,
       kUsbBus, 1},
      {"a class without a policy defaults to allowing", 1,
       R"({"USB": {"Type": 3, "Rules": [{"Checked": true, "DevType": 2, "Flags": 2,
              "DeviceID": "X", "Decision": 1}]}})",
       "", L"Y", L"", 2, kUsbBus, 3},
      {"a long trusted ID is compared whole", 1, R"({"USB": {"Type": 1}})",
       R"({"USBTrustedDevices": [{"ID": ")" + longId + R"(1"}]})", std::wstring(longId.begin(), longId.end()) + L"2",
       L"", kUsbDisk, kUsbBus, 1},
      {"and allows when it is equal", 1, R"({"USB": {"Type": 1}})",
       R"({"USBTrustedDevices": [{"ID": ")" + longId + R"(1"}]})", std::wstring(longId.begin(), longId.end()) + L"1",
       L"", kUsbDisk, kUsbBus, 3},
  };
  ServiceDatabases databases;
  SettingsDatabase& settings = databases.settings();
  settings.listEntries();  // numbers are answered from the loaded cache
  for (const Case& c : cases) {
    settings.setInt("DC.Active", c.active, true);
    settings.setString("DC.DeviceRulesV3", c.rules, true);
    settings.setString("DC.TrustedDevice", c.trusted, true);
    // For the optical drive with both a USB rule and a trusted CD entry, the rule's DevType 3 fits
    // the class and its Flags 0 fit any device, so its decision 1 wins. Without that rule the
    // trusted ID is reached and turns the default 2 into 3.
    EXPECT_EQ(decideDeviceAccess(settings, c.id, c.deviceName, c.deviceClass, c.bus), c.expected) << c.name;
  }
}

}  // namespace
