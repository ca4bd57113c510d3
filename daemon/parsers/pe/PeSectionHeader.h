#pragma once

#include <cstdint>

// One 40-byte entry of the section table, decoded by value from the image.
struct PeSectionHeader {
  static constexpr std::uint32_t kSize = 40;

  std::uint8_t name[8] = {};  // not necessarily zero-terminated
  std::uint32_t virtualSize = 0;
  std::uint32_t virtualAddress = 0;
  std::uint32_t sizeOfRawData = 0;
  std::uint32_t pointerToRawData = 0;
  std::uint32_t pointerToRelocations = 0;
  std::uint32_t pointerToLinenumbers = 0;
  std::uint16_t numberOfRelocations = 0;
  std::uint16_t numberOfLinenumbers = 0;
  std::uint32_t characteristics = 0;
};
