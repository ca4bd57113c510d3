#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "parsers/pe/PeDataDirectory.h"

// Builds small PE32 / PE32+ images for the tests, with every header field the parser and the
// hash set look at under the test's control (including values no linker would write).
struct PeSectionSpec {
  std::string name = ".text";
  std::uint32_t virtualAddress = 0x1000;
  std::uint32_t virtualSize = 0x200;
  std::uint32_t sizeOfRawData = 0x200;
  std::uint32_t pointerToRawData = 0x200;
  // Raw bytes written at pointerToRawData. Empty with fill set: sizeOfRawData bytes of a
  // pattern that differs per section. Without fill nothing is written (for hostile fields).
  std::vector<std::uint8_t> data;
  bool fill = true;
};

struct PeImageSpec {
  bool pe32Plus = false;
  char first = 'M';
  char second = 'Z';
  std::uint32_t lfanew = 0x80;
  std::uint16_t magic = 0;  // 0: 0x10b or 0x20b after pe32Plus
  std::uint32_t entryPoint = 0x1000;
  std::uint32_t sectionAlignment = 0x1000;
  std::uint32_t fileAlignment = 0x200;
  std::uint32_t sizeOfHeaders = 0x200;
  std::uint32_t numberOfRvaAndSizes = 16;
  int sizeOfOptionalHeader = -1;             // -1: the standard size for 16 directories
  std::vector<PeDataDirectory> directories;  // written from the directory array on, in order
  std::vector<PeSectionSpec> sections;
  int numberOfSections = -1;          // -1: sections.size()
  std::vector<std::uint8_t> overlay;  // appended after the image's other bytes
  std::uint64_t minimumSize = 0;
  std::uint64_t truncateTo = std::numeric_limits<std::uint64_t>::max();
};

std::vector<std::uint8_t> buildPeImage(const PeImageSpec& spec);

// Offset of the optional header in images built from spec.
inline std::uint64_t optionalHeaderOffsetOf(const PeImageSpec& spec) { return std::uint64_t{spec.lfanew} + 24; }

// A typical small image: three sections with distinct contents.
PeImageSpec typicalImage(bool pe32Plus);

// Writes bytes to path; false on failure.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
