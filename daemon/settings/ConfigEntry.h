#pragma once

#include <cstdint>
#include <string>

// One setting as it is listed and applied in bulk (policy packets of the management server).
// type 1 carries valueInt, type 2 valueText; other types are skipped when applied.
struct ConfigEntry {
  std::string name;  // UTF-8
  int32_t type = 0;
  int32_t valueInt = 0;
  std::wstring valueText;
};
