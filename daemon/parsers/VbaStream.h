#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One stream of a VBA project storage as the Office engine and the document model take it.
struct VbaStream {
  std::string name;  // UTF-8, letter case as stored
  std::vector<uint8_t> bytes;
};
