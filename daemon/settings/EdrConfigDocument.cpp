#include "settings/EdrConfigDocument.h"

#include "settings/SettingsDatabase.h"

#include <string>

namespace {

const char* const kEdrConfigsKey = "EDR.Configs";

bool isEmptyDocument(const nlohmann::json& document) { return !document.is_object() || document.empty(); }

}  // namespace

EdrConfigDocument::EdrConfigDocument(SettingsDatabase& settings) : settings_(settings) {}

nlohmann::json EdrConfigDocument::sync(bool save, const nlohmann::json& document) {
  if (save && !isEmptyDocument(document)) {
    // The held document follows the saved one even when the store did not take the text.
    settings_.setString(kEdrConfigsKey, document.dump(), true);
    std::lock_guard lock(mutex_);
    held_ = document;
    return held_;
  }

  bool empty;
  {
    std::lock_guard lock(mutex_);
    empty = isEmptyDocument(held_);
  }
  // The store takes its own locks; it is never read under this one.
  std::string stored;
  if (empty || save) stored = settings_.getString(kEdrConfigsKey, "");

  std::lock_guard lock(mutex_);
  if (!stored.empty()) {
    // Text that is no JSON leaves a discarded value, which counts as empty and is read
    // again on the next call.
    held_ = nlohmann::json::parse(stored, nullptr, false);
    if (held_.is_discarded()) held_ = nlohmann::json();
  }
  return held_;
}

EdrConfigDocument& sharedEdrConfigDocument() {
  // Lives until the process ends, like the settings database it reads.
  static EdrConfigDocument* const shared = new EdrConfigDocument(*SettingsDatabase::instance());
  return *shared;
}

nlohmann::json syncEdrConfigs(bool save, const nlohmann::json& document) {
  return sharedEdrConfigDocument().sync(save, document);
}
