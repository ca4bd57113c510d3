// Feature groups of the small data directories: base relocations, bound imports, exports and
// TLS. Each group loads its view, reads it, releases it, and writes the same number of values
// on every path; a directory that is absent or malformed gives the group's defaults.
#include <cstdint>

#include "parsers/pe/PeParser.h"
#include "foundation/BoundedReader.h"
#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {

namespace BasicBaseRelocationTable {

void extract(const PeParser& parser, FeatureArray& features) {
  PeRelocationList list;
  // A failed load leaves the list empty, which is exactly the all-zero default.
  parser.LoadDirectory(PeParser::kDirectoryBaseRelocation, list);
  std::uint32_t types = 0;
  std::int64_t blocks = 0;
  std::int64_t entries = 0;
  for (const PeRelocationBlock& block : list.blocks) {
    entries += block.count;
    ++blocks;
    for (const std::uint16_t entry : block.entries) types |= 1u << (entry >> 12);
  }
  for (int type = 0; type < 16; ++type) features.add((types >> type) & 1);
  features.add(blocks);
  features.add(entries);
  list.clear();
}

}  // namespace BasicBaseRelocationTable

namespace BasicBoundImportDirectory {

constexpr std::uint64_t kDescriptorSize = 8;  // also the size of one forwarder reference

void extract(const PeParser& parser, FeatureArray& features) {
  PeBoundImports view;
  std::int64_t descriptors = 0;
  std::int64_t references = 0;
  std::uint16_t flags = 0;
  if (parser.LoadDirectory(PeParser::kDirectoryBoundImport, view) == PeParser::kViewLoaded && view.first) {
    // The directory's own size bounds the walk: descriptors are packed back to back with their
    // forwarder references, and nothing marks the end but a zero stamp.
    const BoundedReader r(view.first, view.size);
    for (std::uint64_t at = 0; r.contains(at, kDescriptorSize);) {
      if (r.le32(at) == 0) break;
      const std::uint16_t count = r.le16(at + 6);
      const std::uint64_t refs = at + kDescriptorSize;
      if (!r.contains(refs, kDescriptorSize * count)) break;
      ++descriptors;
      references += count;
      for (std::uint64_t i = 0; i < count; ++i) flags |= r.le16(refs + kDescriptorSize * i + 6);
      at = refs + kDescriptorSize * count;
    }
  }
  features.add(descriptors);
  features.add(references);
  features.add(flags);
}

}  // namespace BasicBoundImportDirectory

namespace BasicExportTable {

void extract(const PeParser& parser, FeatureArray& features) {
  PeExportTable view;
  PeExportDirectory directory;  // all zero unless the load succeeds
  if (parser.LoadDirectory(PeParser::kDirectoryExport, view) == PeParser::kViewLoaded) directory = view.directory;
  const auto base = static_cast<std::uint32_t>(parser.imageBase());
  features.add(directory.Characteristics);
  features.add(directory.Base);
  // A function count as large as the image base is not a real count; the models learned it as
  // a marker of its own.
  features.add(base != 0 && directory.NumberOfFunctions >= base ? -1 : std::int64_t{directory.NumberOfFunctions});
  features.add(directory.NumberOfNames);
  view.clear();
}

}  // namespace BasicExportTable

namespace {

bool loadTls(const PeParser& parser, PeTlsDirectory& view) {
  return parser.LoadDirectory(PeParser::kDirectoryTls, view) == PeParser::kViewLoaded;
}

}  // namespace

namespace BasicTLSTable {

void extract(const PeParser& parser, FeatureArray& features) {
  PeTlsDirectory view;
  if (!loadTls(parser, view)) view = PeTlsDirectory();
  // The record's two trailing fields sit in different value pairs for the two kinds of image.
  const bool wide = parser.optionalHeader64 != nullptr;
  features.add(wide ? 0 : view.SizeOfZeroFill);
  features.add(wide ? 0 : view.Characteristics);
  features.add(wide ? view.SizeOfZeroFill : 0);
  features.add(wide ? view.Characteristics : 0);
}

}  // namespace BasicTLSTable

namespace TLS {

void extract(const PeParser& parser, FeatureArray& features) {
  for (int i = 0; i < 3; ++i) features.add(0);
  PeTlsDirectory view;
  if (!loadTls(parser, view)) return;
  features.set(0, 1);
  // Only the 32-bit callback array is looked at, so a PE32+ image stops at the first value.
  if (!view.callbacks32.mapped()) return;
  features.set(1, 1);
  if (parser.IsOutOfImage(view.callbacks32.data, 4)) return;
  const std::uint32_t first = BoundedReader(view.callbacks32.data, 4).le32(0);
  if (first != 0) features.set(2, 1);
}

}  // namespace TLS

}  // namespace Kestrival
