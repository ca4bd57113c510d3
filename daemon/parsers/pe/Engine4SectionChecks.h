#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parsers/pe/PeSectionHeader.h"

class PeParser;

// Recognises one family of file infectors in 32-bit PE images from the raw data of the last
// sections: byte-statistics gates, a known-plaintext search under an arithmetic key stream,
// and the recognition, in-place decryption and marker test of the encrypted body. One object
// serves one scan of one file.
//
// Result codes: 0 nothing found, 1 to 5 the variant found.
class Engine4SectionChecks {
 public:
  Engine4SectionChecks() = default;
  Engine4SectionChecks(const Engine4SectionChecks&) = delete;
  Engine4SectionChecks& operator=(const Engine4SectionChecks&) = delete;

  // The whole check of a parsed PE32 image.
  int check(const PeParser& pe);

  // The stages, public so that each can be driven on its own.
  int scanSections(const PeParser& pe, std::int32_t sectionCount, std::uint32_t excess);
  int checkTailXA(const PeParser& pe, const PeSectionHeader& section);
  int checkXABC(const PeParser& pe, const PeSectionHeader& section);
  int checkXG2(const PeParser& pe, const PeSectionHeader& section);
  int decryptXGD(std::uint32_t sizeOfRawData, std::uint32_t virtualAddress, const PeParser& pe, int code);
  int decryptXGBD(std::uint32_t sizeOfRawData);
  int decryptXGCD(std::uint32_t sizeOfRawData);

  // Number of section copies made by the current check.
  std::int32_t count = 0;
  // The private copy of one section's raw data that the decrypting stages change in place.
  std::vector<std::uint8_t> copy;

 private:
  // The 8 bytes at x of the copy, when they lie inside it.
  std::optional<std::uint64_t> q(std::int64_t x) const;
  bool bodyMarkers(std::int64_t t, bool alternateNop) const;
};
