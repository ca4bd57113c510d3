// Hostile PE images through the directory and import feature groups: each group must add exactly
// its region's values whatever the directories hold, and read nothing outside the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/FeatureRegistry.h"

namespace {

// The groups under test, and how many of their leading values are flags (0 or 1 only).
struct Group {
  std::string_view name;
  std::int32_t flags;
};
constexpr Group kGroups[] = {
    {"BasicBaseRelocationTable", 16}, {"BasicBoundImportDirectory", 0},
    {"BasicExportTable", 0},          {"BasicImportTable", 0},
    {"BasicResourceTable", 0},        {"BasicTLSTable", 0},
    {"specialImports", 37},           {"TLS", 3},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past the image is caught.
  std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(image.get(), data, size);
  PeParser pe;
  if (pe.Attach(image.get(), size) != PeParser::kValid) return 0;
  std::vector<std::int64_t> row(1750, 0);
  std::int32_t start = 0;
  for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
    for (const Group& group : kGroups) {
      if (group.name != entry.name) continue;
      Kestrival::FeatureArray window(row, start, entry.regionSize);
      // An exception escaping here is a group that disagrees with its region: a real fault.
      entry.extract(pe, window);
      window.checkFilled();
      for (std::int32_t i = 0; i < group.flags; ++i) {
        const std::int64_t v = row[static_cast<std::size_t>(start + i)];
        if (v != 0 && v != 1) __builtin_trap();
      }
    }
    start += entry.regionSize;
  }
  return 0;
}
