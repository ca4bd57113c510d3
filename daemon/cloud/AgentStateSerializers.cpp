#include "cloud/AgentState.h"

#include "cloud/NameTable.h"
#include "foundation/TextEncoding.h"

namespace {

const char* const kMachineTypeNames[] = {"VM", "Server", "Laptop", "Desktop"};
const char* const kOsFamilyNames[] = {"Windows", "Linux", "Android", "MacOS"};

nlohmann::json protectionState(const ProductState::ProtectionStateInfo& s) {
  nlohmann::json out = nlohmann::json::object();
  out["SystemGuard"] = s.SystemGuard;
  out["NetworkGuard"] = s.NetworkGuard;
  out["DeviceControl"] = s.DeviceControl;
  out["GameMode"] = s.GameMode;
  out["SelfProtection"] = s.SelfProtection;
  out["Qandrel"] = s.Qandrel;
  out["QandrelProtection"] = s.QandrelProtection;
  out["TamperProtection"] = s.TamperProtection;
  out["Grivlock"] = s.Grivlock;
  out["BaitFile"] = s.BaitFile;
  out["MBR"] = s.MBR;
  return out;
}

nlohmann::json partitionUsage(const PartitionUsage& p) {
  nlohmann::json out = nlohmann::json::object();
  out["DriveLetter"] = toUtf8(p.DriveLetter);
  out["Total"] = p.Total;
  out["Used"] = p.Used;
  out["Free"] = p.Free;
  out["UsedPercentage"] = p.UsedPercentage;
  return out;
}

nlohmann::json networkCard(const NetworkCard& card) {
  nlohmann::json out = nlohmann::json::object();
  out["MAC"] = card.macAddress;
  out["IP"] = card.ipv4Address;
  out["IPv6"] = card.ipv6Address;
  return out;
}

}  // namespace

std::string machineTypeName(MachineType value) { return nameFromTable(kMachineTypeNames, value); }
std::string osFamilyName(OsFamily value) { return nameFromTable(kOsFamilyNames, value); }

nlohmann::json serializeAgentState(const AgentState& state) {
  nlohmann::json out = nlohmann::json::object();
  out["ID"] = state.ID;
  out["ComputerName"] = toUtf8(state.ComputerName);
  out["IP"] = state.IP;
  out["MAC"] = state.MAC;
  out["Quorvex"] = serializeProductState(state.Quorvex);
  out["System"] = serializeMachineInfo(state.System);
  nlohmann::json users = nlohmann::json::array();
  for (const std::wstring& user : state.LoggedInUsers) users.push_back(toUtf8(user));
  out["LoggedInUsers"] = users;
  return out;
}

nlohmann::json serializeProductState(const ProductState& product) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json group = nlohmann::json::object();
  group["ID"] = product.Group.ID;
  group["ParentID"] = product.Group.ParentID;
  group["Name"] = toUtf8(product.Group.Name);
  group["ParentName"] = toUtf8(product.Group.ParentName);
  out["Group"] = group;
  out["ProtectionState"] = protectionState(product.ProtectionState);
  out["Type"] = product.Type;
  out["ModelVersion"] = product.ModelVersion;
  out["Version"] = product.Version;
  out["DBVersion"] = product.DBVersion;
  out["InstallDate"] = product.InstallDate;
  out["LastAlert"] = product.LastAlert;
  return out;
}

nlohmann::json serializeMachineInfo(const MachineInfo& m) {
  nlohmann::json out = nlohmann::json::object();
  out["CPU"] = {{"Model", m.CPU.Model}, {"Usage", m.CPU.Usage}};
  out["RAM"] = {
      {"Total", m.RAM.Total}, {"Used", m.RAM.Used}, {"Free", m.RAM.Free}, {"UsedPercentage", m.RAM.UsedPercentage}};
  nlohmann::json partitions = nlohmann::json::array();
  for (const PartitionUsage& partition : m.Partitions) partitions.push_back(partitionUsage(partition));
  out["Partitions"] = partitions;
  out["Type"] = machineTypeName(m.Type);
  out["OS"] = serializeOsInfo(m.OS);
  out["TimeZone"] = m.TimeZone;
  out["TimeZoneName"] = m.TimeZoneName;
  nlohmann::json cards = nlohmann::json::array();
  for (const NetworkCard& card : m.NetworkCards) cards.push_back(networkCard(card));
  out["NetworkCards"] = cards;
  if (!m.BiosType.empty()) out["BiosType"] = m.BiosType;
  if (!m.Hypervisor.empty()) out["Hypervisor"] = m.Hypervisor;
  out["SecureBootStatus"] = m.SecureBootStatus;
  return out;
}

nlohmann::json serializeOsInfo(const OsInfo& os) {
  nlohmann::json out = nlohmann::json::object();
  out["Type"] = osFamilyName(os.Type);
  out["InstallDate"] = os.InstallDate;
  out["Version"] = os.Version;
  out["Name"] = os.Name;
  out["FullName"] = os.FullName;
  out["BuildNumber"] = os.BuildNumber;
  if (!os.Revision.empty()) out["Revision"] = os.Revision;
  if (os.VbsStatus != -1) out["VbsStatus"] = os.VbsStatus;
  return out;
}
