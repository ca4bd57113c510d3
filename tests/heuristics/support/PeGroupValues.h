#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/FeatureRegistry.h"

// The values one PE feature group writes for an image, run through its own window and checked
// the way the extractor checks it.
inline std::vector<std::int64_t> groupValues(const std::string& name, const PeParser& parser) {
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
    if (name != entry.name) continue;
    std::vector<std::int64_t> values(static_cast<std::size_t>(entry.regionSize), 0);
    Kestrival::FeatureArray window(values, 0, entry.regionSize);
    entry.extract(parser, window);
    window.checkFilled();
    return values;
  }
  ADD_FAILURE() << "no feature group " << name;
  return {};
}

// A built image attached to a parser. The bytes are copied into a buffer of exactly their size,
// so that a read past the image is caught by the address sanitizer.
struct AttachedImage {
  std::unique_ptr<std::uint8_t[]> bytes;
  PeParser pe;
  explicit AttachedImage(const std::vector<std::uint8_t>& image) : bytes(new std::uint8_t[image.size()]) {
    std::memcpy(bytes.get(), image.data(), image.size());
    EXPECT_EQ(pe.Attach(bytes.get(), image.size()), PeParser::kValid);
  }
  std::vector<std::int64_t> group(const std::string& name) const { return groupValues(name, pe); }
};
