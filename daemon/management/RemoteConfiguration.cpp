#include "management/RemoteConfiguration.h"

#include "foundation/BoundedReader.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "transfer/ExactTransfer.h"
#include "scanner/rules/ExclusionRules.h"
#include "service/ManagementHooks.h"
#include "service/CloudSettings.h"
#include "settings/EdrConfigDocument.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::int32_t kIntegerEntry = 1;
constexpr std::int32_t kTextEntry = 2;

// The units of a text up to its first zero unit (an odd last byte is no unit).
std::wstring textUpToZero(const std::uint8_t* bytes, std::uint32_t length) {
  const std::uint32_t units = length / 2;
  std::uint32_t used = 0;
  while (used < units && (bytes[2 * used] != 0 || bytes[2 * used + 1] != 0)) ++used;
  return utf16ToWide(bytes, static_cast<std::int32_t>(used));
}

}  // namespace

std::optional<std::vector<ConfigEntry>> parseConfigEntries(std::string_view bytes) {
  BoundedReader reader(bytes.data(), bytes.size());
  std::uint32_t count = 0;
  if (!reader.nextLE32(count)) return std::nullopt;
  // Grown entry by entry: the count is the server's word, the bytes are what was received.
  std::vector<ConfigEntry> entries;
  for (std::uint32_t n = 0; n < count; ++n) {
    std::uint32_t nameLength = 0;
    if (!reader.nextLE32(nameLength)) return std::nullopt;
    const std::uint8_t* name = reader.next(nameLength);
    std::uint32_t type = 0;
    if (name == nullptr || !reader.nextLE32(type)) return std::nullopt;
    ConfigEntry entry;
    const void* zero = std::memchr(name, 0, nameLength);
    entry.name.assign(reinterpret_cast<const char*>(name),
                      zero != nullptr ? static_cast<const std::uint8_t*>(zero) - name : nameLength);
    entry.type = static_cast<std::int32_t>(type);
    if (entry.type == kIntegerEntry) {
      std::uint32_t value = 0;
      if (!reader.nextLE32(value)) return std::nullopt;
      entry.valueInt = static_cast<std::int32_t>(value);
    } else if (entry.type == kTextEntry) {
      std::uint32_t textLength = 0;
      if (!reader.nextLE32(textLength)) return std::nullopt;
      const std::uint8_t* text = reader.next(textLength);
      if (text == nullptr) return std::nullopt;
      entry.valueText = textUpToZero(text, textLength);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string serializeConfigEntries(const std::vector<ConfigEntry>& entries) {
  std::vector<const ConfigEntry*> sorted;
  sorted.reserve(entries.size());
  for (const ConfigEntry& entry : entries) sorted.push_back(&entry);
  // Stable, so that of equal names the first given is the one written.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ConfigEntry* a, const ConfigEntry* b) { return a->name < b->name; });

  std::string out(4, '\0');
  std::uint32_t written = 0;
  const std::string* previous = nullptr;
  for (const ConfigEntry* entry : sorted) {
    if (previous != nullptr && *previous == entry->name) continue;
    previous = &entry->name;
    if (entry->name.find("private.") != std::string::npos) continue;
    appendWireValue(out, static_cast<std::uint32_t>(entry->name.size()));
    out += entry->name;
    appendWireValue(out, entry->type);
    if (entry->type == kIntegerEntry) {
      appendWireValue(out, entry->valueInt);
    } else if (entry->type == kTextEntry) {
      std::string units = wideToUtf16(entry->valueText);
      units.resize(units.size() - 2);  // the list carries no closing zero unit
      appendWireValue(out, static_cast<std::uint32_t>(units.size()));
      out += units;
    }
    ++written;
  }
  std::memcpy(out.data(), &written, sizeof written);
  return out;
}

bool isKeyLocked(std::string_view key) {
  if (key.find("__") != std::string_view::npos) return false;
  SettingsDatabase* settings = SettingsDatabase::instance();
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    std::string lock(key.substr(0, dot));
    lock += "__Lock";
    if (settings->getInt(lock, 0) != 0) return true;
  }
  return false;
}

int handleSetConfigPacket(SSL* tls, ManagementPacketHeader header) {
  std::int32_t timestamp = 0;
  const bool timestamped = header.type == 5040;
  if (timestamped && sslReceiveExactly(tls, &timestamp, sizeof timestamp, kBodyIdleSeconds) != sizeof timestamp)
    return 1;
  std::string body;
  if (receiveBody(tls, header.length, body) != BodyRead::Complete) return 1;

  // The whole body was read, so the stream is in step whatever the list holds: a list that
  // does not add up is refused whole and the connection kept. Its timestamp is not stored
  // either, so the server still sees the policy held before.
  std::optional<std::vector<ConfigEntry>> entries = parseConfigEntries(body);
  if (!entries) {
    std::fprintf(stderr, "%s | ERROR | Refused a settings list that runs past its %d bytes\n", logTimestamp(),
                 header.length);
    return 0;
  }

  SettingsDatabase* settings = SettingsDatabase::instance();
  {
    // The whole list, its timestamp and the policy pass reach the store in one rewrite:
    // a crash leaves either the policy held before or the new one, never a mixture.
    SettingsDatabase::DeferredRewrite oneTransaction(*settings);
    if (timestamped) settings->setInt("private.managedConfigTimestamp", timestamp, true);
    // The new policy alone decides the locks.
    settings->dropLockKeys();
    settings->applyEntries(*entries);
    applyParentPolicy(*settings, "");
  }
  ExclusionRules::instance().load();
  std::fprintf(stderr, "%s | INFO  | Handle_SetDefaultConfig: configTimestamp=%d\n", logTimestamp(), timestamp);
  return 0;
}

int handleConfigTimestampPacket(SSL* tls, ManagementPacketHeader) {
  sendInt32Reply(tls, 5039, SettingsDatabase::instance()->getInt("private.managedConfigTimestamp", 0));
  return 0;
}

namespace {

std::int32_t memberInt(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return 0;
  if (found->is_number_float()) {
    // Out of range (or not a number at all) reads as 0 rather than as whatever a cast makes.
    const double value = found->get<double>();
    return value >= -2147483648.0 && value < 2147483648.0 ? static_cast<std::int32_t>(value) : 0;
  }
  return static_cast<std::int32_t>(found->get<std::int64_t>());
}

// The object member `name`, made an object when it is missing or something else.
nlohmann::json& objectMember(nlohmann::json& object, const char* name) {
  nlohmann::json& member = object[name];
  if (!member.is_object()) member = nlohmann::json::object();
  return member;
}

}  // namespace

int handleServerOptionsPacket(SSL* tls, ManagementPacketHeader header) {
  nlohmann::json body = nlohmann::json::object();
  if (!receiveJsonBody(tls, header.length, &body)) return 1;
  const auto found = body.find("telvo");
  const nlohmann::json telvo = found != body.end() && found->is_object() ? *found : nlohmann::json::object();

  SettingsDatabase* settings = SettingsDatabase::instance();
  settings->setInt("Telvo.Enabled", memberInt(telvo, "enabled"), true);
  settings->setText("Telvo.URL", fromUtf8(stringMember(telvo, "url")), true);
  settings->setText("Telvo.ServerCertificate", fromUtf8(stringMember(telvo, "cert")), true);
  settings->setInt("Telvo.CollectPeriod", memberInt(telvo, "collect_period"), true);
  settings->setInt("Telvo.SendPeriod", memberInt(telvo, "send_period"), true);
  settings->setInt("Telvo.SendTryPeriod", memberInt(telvo, "send_try_period"), true);
  settings->setInt("Telvo.CollectInitialWait", memberInt(telvo, "collect_initial_wait"), true);
  settings->setString("Telvo.ServerGUID", stringMember(telvo, "server_guid"), true);
  settings->setString("MDR.Token", stringMember(telvo, "mdr_token"), true);

  nlohmann::json document = syncEdrConfigs(false, nlohmann::json());
  if (!document.is_object()) document = nlohmann::json::object();
  nlohmann::json& qms = objectMember(document, "QMS");
  qms["ComputerName"] = stringMember(telvo, "qms_computer_name");
  qms["Name"] = stringMember(telvo, "qms_name");
  nlohmann::json& group = objectMember(objectMember(document, "Client"), "Group");
  group["ID"] = memberInt(telvo, "group_id");
  group["Name"] = stringMember(telvo, "group_name");
  group["ParentID"] = memberInt(telvo, "parent_group_id");
  group["ParentName"] = stringMember(telvo, "parent_group_name");
  syncEdrConfigs(true, document);

  reloadCloudSettings();
  settings->setInt("private.ServerOptionsTs", static_cast<std::int32_t>(std::time(nullptr)), true);
  sendJsonPacket(tls, nlohmann::json::object(), 5097);
  serverOptionsChanged.store(true);
  return 0;
}
