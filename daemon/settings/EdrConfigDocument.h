#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

class SettingsDatabase;

// The EDR configuration: one JSON document shared by the management client, the agent status
// and the cloud manager, stored as compact text under `EDR.Configs` and held parsed. Callers
// only ever get copies.
class EdrConfigDocument {
 public:
  explicit EdrConfigDocument(SettingsDatabase& settings);

  // With save and an object that has members: stores it, makes it the held document and
  // returns a copy. Otherwise returns a copy of the held document, reading it from the store
  // first when it is empty (not an object, or an object without members) or when save was
  // asked for.
  nlohmann::json sync(bool save, const nlohmann::json& document);

 private:
  SettingsDatabase& settings_;
  std::mutex mutex_;
  nlohmann::json held_;
};

// The process-wide document over the process-wide settings database.
EdrConfigDocument& sharedEdrConfigDocument();
nlohmann::json syncEdrConfigs(bool save, const nlohmann::json& document);
