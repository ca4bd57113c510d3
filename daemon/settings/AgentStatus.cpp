/*
 * Gathers the daemon's state for the cloud client: fillAgentStatus draws on the settings database,
 * the EDR configuration document, the machine identity and the network cards, and writes what it
 * finds into the caller's record. The short forms pass the process-wide sources to the longer
 * ones, which do the work. A fill also keeps the first card's address in a mutex-guarded text that
 * agentAddressText hands out later, so a fill has to come before that text is of use.
 */
#include "settings/AgentStatus.h"

#include "foundation/MachineIdentity.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "settings/EdrConfigDocument.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex addressLock;
std::string addressText;

constexpr int kVersionParts[4] = {3, 2, 5, 351};

std::string productVersion() {
  std::string version;
  char number[16];
  for (int part : kVersionParts) {
    if (!version.empty()) version += '.';
    snprintf(number, sizeof number, "%d", part);
    version += number;
  }
  return version;
}

// Anything but an integer gives 0: a null object, a missing name, a text, or a float such as 3.0.
// The type is tested before get, which throws on a text.
int32_t memberInt(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  return it->get<int32_t>();
}

std::wstring memberText(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::wstring();
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::wstring();
  return fromUtf8(it->get<std::string>());
}

}  // namespace

std::string agentAddressText() {
  std::lock_guard<std::mutex> guard(addressLock);
  // The copy is made while the lock is held, as a fill on another thread may be replacing the
  // text.
  return addressText;
}

int32_t isModuleActive(int32_t module) { return isModuleActive(*SettingsDatabase::instance(), module); }

int32_t isModuleActive(SettingsDatabase& settings, int32_t module) {
  switch (module) {
    case 1:
      return 1;
    case 3:
      return settings.getInt("SG.Active", 0) != 0 ? 1 : 0;
    case 5:
      return settings.getInt("DC.Active", 0) != 0 ? 1 : 0;
    case 14:
      return 2;
    default:
      return 0;
  }
}

void fillAgentStatus(AgentStateRecord* record) {
  fillAgentStatus(record, *SettingsDatabase::instance(), sharedEdrConfigDocument(),
                  [](std::vector<NetworkCard>& cards) { getNetworkCards(cards); });
}

void fillAgentStatus(AgentStateRecord* record, SettingsDatabase& settings, EdrConfigDocument& edrConfigs,
                     const NetworkCardLister& listCards) {
  if (record == nullptr) return;
  ProductState& product = record->Quorvex;
  product.Version = productVersion();
  product.DBVersion = signatureBundleVersion.load(std::memory_order_relaxed);
  product.InstallDate = settings.getInt("private.InstallTime", 0);

  auto active = [&settings](int32_t module) { return isModuleActive(settings, module) != 0; };
  ProductState::ProtectionStateInfo& state = product.ProtectionState;
  // Unlike the flags below, true here means that the module answered 0; module 14 answers 2, so
  // this comes out false.
  state.Grivlock = isModuleActive(settings, 14) == 0;
  state.SystemGuard = active(3);
  state.NetworkGuard = active(4);
  state.DeviceControl = active(5);
  state.GameMode = active(6);
  state.SelfProtection = active(7);
  state.TamperProtection = active(8);
  state.Qandrel = active(9);
  state.QandrelProtection = active(13);
  state.BaitFile = active(11);
  state.MBR = active(12);

  MachineIdentity identity{};
  HardwareAddress address{};
  getMachineIdentity(identity, address);
  record->ID = toHexString(identity.data(), static_cast<int>(identity.size()));

  std::vector<NetworkCard> cards;
  listCards(cards);
  {
    std::lock_guard<std::mutex> guard(addressLock);
    addressText = cards.empty() ? " - " : cards.front().ipv4Address;
  }
  // Without a card these five members keep what the caller had, whereas the remembered address
  // changes to " - ".
  if (!cards.empty()) {
    const NetworkCard& first = cards.front();
    record->IP = first.ipv4Address;
    record->MAC = first.macAddress;
    record->ipWithPrefix = first.ipv4WithPrefix;
    record->ipv6Address = first.ipv6Address;
    record->defaultGateway = first.defaultGateway;
  }

  nlohmann::json document = edrConfigs.sync(false, nlohmann::json());
  // Stays null when the document has no Client object or no Group in it; memberInt and memberText
  // then give 0 and empty text, so an earlier group does not linger in the record.
  nlohmann::json group;
  if (document.is_object()) {
    auto client = document.find("Client");
    if (client != document.end() && client->is_object()) {
      auto found = client->find("Group");
      if (found != client->end()) group = *found;
    }
  }
  product.Group.ID = memberInt(group, "ID");
  product.Group.Name = memberText(group, "Name");
  product.Group.ParentID = memberInt(group, "ParentID");
  product.Group.ParentName = memberText(group, "ParentName");

  record->System.TimeZone = getUtcBiasMinutes();
  record->System.TimeZoneName = getTimeZoneName();
}
