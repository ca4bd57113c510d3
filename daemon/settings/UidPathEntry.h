#pragma once

#include <cstdint>
#include <string>

// One row of table `uid_database`.
struct UidPathEntry {
  int32_t uid = 0;
  std::wstring path;
};
