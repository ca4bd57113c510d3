#pragma once

#include <cstdint>
#include <string>

// The answer of a heuristic model: a level above 1 means detected.
struct ModelVerdict {
  int32_t level = 0;
  std::string name;  // UTF-8
  uint32_t value = 0;
  std::string detail;  // UTF-8
};
