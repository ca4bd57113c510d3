#pragma once

#include <cstdint>
#include <string>

// One entry of the settings value cache. An integer entry (type 1) has an empty text; a text
// entry (type 2) has the number 0.
struct SettingValue {
  static constexpr int32_t kInteger = 1;
  static constexpr int32_t kText = 2;

  int32_t type = kInteger;
  int32_t valueInt = 0;
  std::wstring valueText;
};
