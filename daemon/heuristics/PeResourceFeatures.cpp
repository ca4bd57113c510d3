// The resource-tree feature group: shape counts per depth of the tree and leaf counts per
// resource type, from one bounded walk.
#include <array>
#include <cstdint>

#include "parsers/pe/PeParser.h"
#include "foundation/BoundedReader.h"
#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {

namespace {

constexpr std::int32_t kMaxDepth = 3;
constexpr std::int32_t kEntryLimit = 2000;
constexpr std::int32_t kTypes = 24;
constexpr std::uint32_t kHeaderSize = 16;
constexpr std::uint32_t kEntrySize = 8;
constexpr std::uint32_t kHighBit = 0x80000000u;

struct DepthCounters {
  std::int32_t declaredEntries = 0;
  std::int32_t idEntries = 0;
  std::int32_t namedEntries = 0;
  std::int32_t leaves = 0;
  std::uint32_t dataSize = 0;  // wraps, written as the signed 32-bit value it leaves
  std::int32_t badSubdirectories = 0;
  std::int32_t badDataEntries = 0;
  std::int32_t flaggedDirectories = 0;
  std::int32_t reservedLeaves = 0;
};

struct TypeCounters {
  std::int32_t typeLeaves = 0;
  std::int32_t typeNamedLeaves = 0;
  std::int32_t typeIdLeaves = 0;
  std::uint32_t typeDataSize = 0;  // wraps
  std::int32_t typeBadDataEntries = 0;
};

struct ResourceWalkState {
  std::int32_t maxDepth = 0;
  std::int32_t visited = 0;
  std::int32_t currentType = 0;
  std::array<DepthCounters, kMaxDepth + 1> depths{};
  std::array<TypeCounters, kTypes + 1> types{};  // indexed by type; 0 unused
  std::array<std::int32_t, kMaxDepth + 1> reservedByDepth{};
};

// The fields of a 16-byte directory header the walk reads.
struct DirectoryHeader {
  std::uint32_t characteristics = 0;
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
  std::uint16_t namedEntries = 0;
  std::uint16_t idEntries = 0;
};

DirectoryHeader readHeader(const std::uint8_t* p) {
  const BoundedReader r(p, kHeaderSize);
  return DirectoryHeader{r.le32(0), r.le16(8), r.le16(10), r.le16(12), r.le16(14)};
}

// The walk reads entries only while they end inside the resource data, and reaches
// subdirectories and data entries only through the accessors that refuse anything outside it.
// The limit on entries over the whole walk and the depth limit bound it on trees that loop back
// on themselves.
void walkResourceDirectory(ResourceWalkState& state, const PeResourceSection& section, const std::uint8_t* directory,
                           std::int32_t depth, std::int32_t limit) {
  if (depth > kMaxDepth) return;
  const DirectoryHeader header = readHeader(directory);
  DepthCounters& here = state.depths[static_cast<std::size_t>(depth)];
  if (header.characteristics != 0) {
    ++here.flaggedDirectories;
    return;
  }
  if (depth > state.maxDepth) state.maxDepth = depth;
  here.idEntries += header.idEntries;
  here.namedEntries += header.namedEntries;
  here.declaredEntries += header.namedEntries + header.idEntries;
  const std::uint32_t count = std::uint32_t{header.namedEntries} + header.idEntries;
  if (count == 0 || state.visited >= limit) return;

  // Entries follow the header; their place is measured from the start of the resource data.
  const std::uint64_t first = static_cast<std::uint64_t>(directory - section.data) + kHeaderSize;
  const BoundedReader resources(section.data, section.size);
  for (std::uint32_t i = 0; i < count && state.visited < limit; ++i) {
    ++state.visited;
    const std::uint64_t at = first + std::uint64_t{kEntrySize} * i;
    if (!resources.contains(at, kEntrySize)) return;
    const PeResourceEntry entry{resources.le32(at), resources.le32(at + 4)};
    const bool named = i < header.namedEntries;
    if (entry.offset & kHighBit) {
      const std::uint8_t* sub = entry.subdirectory(section);
      if (!sub) {
        ++here.badSubdirectories;
        continue;
      }
      if (depth == 0 && !named) state.currentType = static_cast<std::int32_t>(entry.nameOrId);
      walkResourceDirectory(state, section, sub, depth + 1, limit);
      // Reset after every subdirectory: only the leaves under a type's first name subdirectory
      // count for the type, which is what the models were trained on.
      state.currentType = 0;
      continue;
    }
    ++here.leaves;
    const std::int32_t t = state.currentType;
    TypeCounters* type = t >= 1 && t <= kTypes ? &state.types[static_cast<std::size_t>(t)] : nullptr;
    const std::uint8_t* data = entry.dataEntry(section);
    if (!data) {
      ++here.badDataEntries;
      if (type) ++type->typeLeaves, ++type->typeBadDataEntries;
    } else {
      const BoundedReader e(data, kHeaderSize);
      const std::uint32_t size = e.le32(4);
      if (e.le32(12) != 0) {
        ++here.reservedLeaves;
        if (type) ++type->typeLeaves, ++state.reservedByDepth[static_cast<std::size_t>(depth)];
      } else {
        here.dataSize += size;
        if (type) ++type->typeLeaves, type->typeDataSize += size;
      }
    }
    if (type) ++(named ? type->typeNamedLeaves : type->typeIdLeaves);
  }
}

}  // namespace

namespace BasicResourceTable {

void extract(const PeParser& parser, FeatureArray& features) {
  PeResourceSection section;
  static constexpr std::uint8_t kEmptyHeader[kHeaderSize] = {};
  const std::uint8_t* root = kEmptyHeader;
  if (parser.LoadDirectory(PeParser::kDirectoryResource, section) == PeParser::kViewLoaded && section.data &&
      !parser.IsOutOfImage(section.data, kHeaderSize))
    root = section.data;
  const DirectoryHeader header = readHeader(root);
  features.add(header.characteristics);
  features.add(header.majorVersion);
  features.add(header.minorVersion);

  ResourceWalkState state;
  // The all-zero stand-in has no entries, so the walk never measures it against the section.
  walkResourceDirectory(state, section, root, 0, kEntryLimit);
  features.add(state.maxDepth);
  for (const DepthCounters& d : state.depths) {
    features.add(d.declaredEntries);
    features.add(d.idEntries);
    features.add(d.namedEntries);
    features.add(d.leaves);
    features.add(static_cast<std::int32_t>(d.dataSize));
    features.add(d.badSubdirectories);
    features.add(d.badDataEntries);
    features.add(d.flaggedDirectories);
    features.add(d.reservedLeaves);
  }
  for (std::int32_t t = 1; t <= kTypes; ++t) {
    const TypeCounters& c = state.types[static_cast<std::size_t>(t)];
    features.add(c.typeLeaves);
    features.add(c.typeNamedLeaves);
    features.add(c.typeIdLeaves);
    features.add(static_cast<std::int32_t>(c.typeDataSize));
    features.add(c.typeBadDataEntries);
    features.add(t - 1 <= kMaxDepth ? state.reservedByDepth[static_cast<std::size_t>(t - 1)] : 0);
  }
}

}  // namespace BasicResourceTable

}  // namespace Kestrival
