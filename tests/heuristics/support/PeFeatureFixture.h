#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "heuristics/FeatureRegistry.h"

// Helpers of the PE feature tests: run one group of the row over built image bytes, and patch
// the header fields the image builder leaves at its defaults.
namespace pe_features {

// The bytes in a heap block of exactly their size, so that a read one byte past the image is a
// sanitizer error rather than a read of a vector's spare capacity.
class ExactImage {
 public:
  explicit ExactImage(const std::vector<std::uint8_t>& bytes)
      : bytes_(new std::uint8_t[bytes.size()]), size_(bytes.size()) {
    if (size_) std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

// A whole file's bytes (empty when it cannot be read).
inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The values one named group writes for the image; the group must fill its whole region.
inline std::vector<std::int64_t> groupValues(const std::vector<std::uint8_t>& image, const std::string& group) {
  const ExactImage exact(image);
  PeParser pe;
  EXPECT_EQ(pe.Attach(exact.data(), exact.size()), PeParser::kValid) << group;
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
    if (group != entry.name) continue;
    // A value the group never writes would show as this marker instead of a plausible zero.
    std::vector<std::int64_t> values(static_cast<std::size_t>(entry.regionSize), 0x5EED);
    Kestrival::FeatureArray window(values, 0, entry.regionSize);
    entry.extract(pe, window);
    EXPECT_NO_THROW(window.checkFilled()) << group;
    return values;
  }
  ADD_FAILURE() << "no group " << group;
  return {};
}

inline void put16(std::vector<std::uint8_t>& image, std::uint64_t at, std::uint16_t value) {
  image.at(at) = static_cast<std::uint8_t>(value);
  image.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(std::vector<std::uint8_t>& image, std::uint64_t at, std::uint32_t value) {
  put16(image, at, static_cast<std::uint16_t>(value));
  put16(image, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Offsets inside a 40-byte section header.
constexpr std::uint64_t kPointerToRelocations = 24;
constexpr std::uint64_t kPointerToLinenumbers = 28;
constexpr std::uint64_t kNumberOfRelocations = 32;
constexpr std::uint64_t kNumberOfLinenumbers = 34;
constexpr std::uint64_t kCharacteristics = 36;

// Where section header i of an image built from these image settings lies (the builder's
// standard optional header size unless the settings give one).
inline std::uint64_t sectionHeaderAt(const PeImageSpec& spec, std::size_t index) {
  const std::uint64_t optionalSize = spec.sizeOfOptionalHeader >= 0
                                         ? static_cast<std::uint64_t>(spec.sizeOfOptionalHeader)
                                         : (spec.pe32Plus ? 0x70u : 0x60u) + 16 * 8;
  return optionalHeaderOffsetOf(spec) + optionalSize + 40 * index;
}

inline void setCharacteristics(std::vector<std::uint8_t>& image, const PeImageSpec& spec, std::size_t index,
                               std::uint32_t value) {
  put32(image, sectionHeaderAt(spec, index) + kCharacteristics, value);
}

// One section with its raw data at 0x400 and its virtual range at 0x1000 + 0x1000 * i.
inline PeSectionSpec plainSection(const std::string& name, std::size_t index, std::uint32_t size = 0x200) {
  PeSectionSpec s;
  s.name = name;
  s.virtualAddress = 0x1000 + 0x1000 * static_cast<std::uint32_t>(index);
  s.virtualSize = size;
  s.sizeOfRawData = size;
  s.pointerToRawData = 0x400 + size * static_cast<std::uint32_t>(index);
  return s;
}

// An image whose sections are laid out one after another by plainSection.
inline PeImageSpec imageWithSections(const std::vector<std::string>& names, std::uint32_t entryPoint = 0x1010) {
  PeImageSpec spec;
  spec.sizeOfHeaders = 0x400;
  spec.entryPoint = entryPoint;
  for (std::size_t i = 0; i < names.size(); ++i) spec.sections.push_back(plainSection(names[i], i));
  return spec;
}

}  // namespace pe_features
