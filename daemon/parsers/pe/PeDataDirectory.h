#pragma once

#include <cstdint>

// One data-directory entry of the optional header. For the certificate table (index 4) the
// rva is a file offset.
struct PeDataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};
