#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class SettingsDatabase;

// One built-in setting default. Where hasParent is set, the policy companion
// key + "__Parent" gets the same type and value.
struct ConfigDefault {
  enum Type { kInteger = 1, kText = 2 };

  const char* key;
  Type type;
  int32_t valueInt;
  const char* valueText;  // UTF-8; null for integer keys
  bool hasParent;
};

// Every setting the daemon knows, with its default.
std::span<const ConfigDefault> configDefaults();

// Writes every default (and parent value) that the store does not hold yet, holds the
// quarantine size limit and its parent value to at least 1024 MB (raising lower values to
// 2048), then runs the policy pass. Stored values are never replaced. Works on the
// process-wide settings database, which must be open.
void writeConfigDefaults();
void writeConfigDefaults(SettingsDatabase& database);
