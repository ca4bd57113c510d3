// The agent state: product, machine and operating-system parts, with the lists and optional
// members that the receiver relies on seeing (or not seeing).
#include "cloud/AgentState.h"
#include "cloud/EventDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The goldens below compare the exact text that eventJsonText makes of the JSON. nlohmann::json
// keeps object members sorted by key, so the expected texts list them in byte order whatever order
// the serializer sets them in: "ID" comes before "IP".
std::string text(const nlohmann::json& json) { return eventJsonText(json); }

// Type reads "Windows" because a new OsInfo has family 0, the value that OsGolden below maps to
// that name. Revision and VbsStatus are absent since their defaults mean unknown.
const std::string kNewOs =
    R"({"BuildNumber":"","FullName":"","InstallDate":0,"Name":"","Type":"Windows","Version":""})";
// Built from kNewOs, so it has to stay below it: these strings are initialized in the order they
// are written. BiosType and Hypervisor are missing because empty ones are left out, while
// SecureBootStatus is written even when it is 0.
const std::string kNewMachine =
    R"({"CPU":{"Model":"","Usage":0},"NetworkCards":[],"OS":)" + kNewOs +
    R"(,"Partitions":[],"RAM":{"Free":0,"Total":0,"Used":0,"UsedPercentage":0},"SecureBootStatus":0,)"
    R"("TimeZone":0,"TimeZoneName":"","Type":"VM"})";
const std::string kAllFlagsOff =
    R"({"BaitFile":false,"DeviceControl":false,"GameMode":false,"Grivlock":false,"MBR":false,"NetworkGuard":false,)"
    R"("Qandrel":false,"QandrelProtection":false,"SelfProtection":false,"SystemGuard":false,"TamperProtection":false})";
// Uses kAllFlagsOff while it is being initialized, so it must follow it.
const std::string kNewProduct = R"({"DBVersion":0,"Group":{"ID":0,"Name":"","ParentID":0,"ParentName":""},)"
                                R"("InstallDate":0,"LastAlert":0,"ModelVersion":"","ProtectionState":)" +
                                kAllFlagsOff + R"(,"Type":"","Version":""})";

// A receiver can tell an empty list from a missing one: LoggedInUsers, NetworkCards and Partitions
// have to appear as [].
TEST(AgentStateJson, EmptyStateKeepsItsEmptyLists) {
  EXPECT_EQ(text(serializeAgentState(AgentState{})),
            R"({"ComputerName":"","ID":"","IP":"","LoggedInUsers":[],"MAC":"","Quorvex":)" + kNewProduct +
                R"(,"System":)" + kNewMachine + "}");
}

TEST(AgentStateJson, FilledStateGolden) {
  AgentState state;
  state.ID = "0A1B";
  state.ComputerName = L"pc-\u00e9";
  state.IP = "10.0.2.15";
  state.MAC = "52:54:00:12:34:56";
  state.ipWithPrefix = "10.0.2.15/24";  // not part of the state on the wire
  state.LoggedInUsers = {L"alice", L"bob"};
  state.Quorvex.ProtectionState.MBR = true;
  state.Quorvex.ProtectionState.SystemGuard = true;
  // The order is ID, Name, ParentID, ParentName, so 7 and "Root" describe the parent group.
  state.Quorvex.Group = {12, L"Lab", 7, L"Root"};
  state.Quorvex.ModelVersion = "m1";
  state.Quorvex.Type = "Server";
  state.Quorvex.Version = "3.2.5.351";
  // Written as a plain decimal number: 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060.
  state.Quorvex.DBVersion = 0x01020304;
  state.Quorvex.InstallDate = 1700000000;
  // A negative time passes through unchanged instead of being left out or set to 0.
  state.Quorvex.LastAlert = -1;
  EXPECT_EQ(
      text(serializeAgentState(state)),
      "{\"ComputerName\":\"pc-\xc3\xa9\",\"ID\":\"0A1B\",\"IP\":\"10.0.2.15\",\"LoggedInUsers\":[\"alice\",\"bob\"],"
      "\"MAC\":\"52:54:00:12:34:56\",\"Quorvex\":{\"DBVersion\":16909060,"
      "\"Group\":{\"ID\":12,\"Name\":\"Lab\",\"ParentID\":7,\"ParentName\":\"Root\"},\"InstallDate\":1700000000,"
      "\"LastAlert\":-1,\"ModelVersion\":\"m1\",\"ProtectionState\":{\"BaitFile\":false,\"DeviceControl\":false,"
      "\"GameMode\":false,\"Grivlock\":false,\"MBR\":true,\"NetworkGuard\":false,\"Qandrel\":false,"
      "\"QandrelProtection\":false,\"SelfProtection\":false,\"SystemGuard\":true,\"TamperProtection\":false},"
      "\"Type\":\"Server\",\"Version\":\"3.2.5.351\"},\"System\":" +
          kNewMachine + "}");
}

TEST(AgentStateJson, MachineGolden) {
  MachineInfo machine;
  machine.CPU = {"Xeon", 12};
  // The order is total, used, free, percentage: 6000 of 8000 is 75 percent. Swapping two of them
  // would still compile, and the golden below catches it.
  machine.RAM = {8000, 6000, 2000, 75};
  // Same order as the memory figures after the mount path. The second partition is full, so its
  // Free of 0 must still be written.
  machine.Partitions = {PartitionUsage{L"/", 100, 40, 60, 40}, PartitionUsage{L"/home", 10, 10, 0, 100}};
  machine.Type = 3;
  machine.OS.Type = 1;
  machine.TimeZone = -60;
  machine.TimeZoneName = "CET";
  NetworkCard card;
  // The card's name is set but has no place in the expected text, which carries just IP, IPv6 and
  // MAC.
  card.name = "eth0";
  card.macAddress = "52:54:00:12:34:56";
  card.ipv4Address = "10.0.2.15";
  card.ipv6Address = "fe80::1";
  machine.NetworkCards = {card};
  machine.BiosType = "UEFI";
  machine.SecureBootStatus = 1;
  machine.Hypervisor = "KVM";
  EXPECT_EQ(text(serializeMachineInfo(machine)),
            R"({"BiosType":"UEFI","CPU":{"Model":"Xeon","Usage":12},"Hypervisor":"KVM",)"
            R"("NetworkCards":[{"IP":"10.0.2.15","IPv6":"fe80::1","MAC":"52:54:00:12:34:56"}],)"
            R"("OS":{"BuildNumber":"","FullName":"","InstallDate":0,"Name":"","Type":"Linux","Version":""},)"
            R"("Partitions":[{"DriveLetter":"/","Free":60,"Total":100,"Used":40,"UsedPercentage":40},)"
            R"({"DriveLetter":"/home","Free":0,"Total":10,"Used":10,"UsedPercentage":100}],)"
            R"("RAM":{"Free":2000,"Total":8000,"Used":6000,"UsedPercentage":75},"SecureBootStatus":1,)"
            R"("TimeZone":-60,"TimeZoneName":"CET","Type":"Desktop"})");

  // Types outside the known range give an empty name rather than a missing member; 4 and -1 try
  // both ends.
  const struct {
    MachineType type;
    const char* name;
  } types[] = {{0, "VM"}, {1, "Server"}, {3, "Desktop"}, {4, ""}, {-1, ""}};
  for (const auto& c : types) {
    MachineInfo m;
    m.Type = c.type;
    EXPECT_EQ(serializeMachineInfo(m)["Type"], c.name) << c.type;
  }
}

TEST(AgentStateJson, OsGolden) {
  const auto os = [](OsFamily family, std::string revision, int32_t vbs) {
    return OsInfo{family, 1600000000, "12", "Debian", "Debian GNU/Linux 12", "6.1", std::move(revision), vbs};
  };
  // The start shared by the cases stops after a comma. That works because the members that vary,
  // Revision, Type, VbsStatus and Version, sort after "Name".
  const std::string body =
      R"({"BuildNumber":"6.1","FullName":"Debian GNU/Linux 12","InstallDate":1600000000,"Name":"Debian",)";
  // Revision is left out when empty and VbsStatus when it is -1. A VbsStatus of 0 is a real answer
  // and has to be written.
  const struct {
    const char* what;
    OsInfo in;
    std::string out;
  } cases[] = {
      {"revision and VBS status unknown", os(1, "", -1), body + R"("Type":"Linux","Version":"12"})"},
      {"VBS status 0 is written", os(0, "", 0), body + R"("Type":"Windows","VbsStatus":0,"Version":"12"})"},
      {"a revision", os(3, "r2", 2), body + R"("Revision":"r2","Type":"MacOS","VbsStatus":2,"Version":"12"})"},
      {"family 4", os(4, "", -1), body + R"("Type":"","Version":"12"})"},
      {"family -1", os(-1, "", -1), body + R"("Type":"","Version":"12"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeOsInfo(c.in)), c.out) << c.what;
}

}  // namespace
