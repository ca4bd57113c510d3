#pragma once

#include <string>

// The object of a WMI event: its path and its instance name.
struct WmiObjectInfo {
  std::wstring path;
  std::wstring instanceName;
};
