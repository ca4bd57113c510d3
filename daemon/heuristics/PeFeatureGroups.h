#pragma once

#include "heuristics/FeatureArray.h"

class PeParser;
class SectionByteCounts;

// The eighteen feature groups of the PE feature row, one function each. Every group adds exactly
// its region's size of values on every path, whatever the image holds.
namespace Kestrival {

using FeatureFunction = void (*)(const PeParser& parser, FeatureArray& features);

// Directory and import groups.
namespace BasicBaseRelocationTable {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicBoundImportDirectory {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicExportTable {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicImportTable {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicResourceTable {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicTLSTable {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace specialImports {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace TLS {
void extract(const PeParser& parser, FeatureArray& features);
}

// Header, section and entry-point groups.
namespace BasicPE {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace BasicPESections {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace commercialPackers {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace Entropy {
void extract(const PeParser& parser, FeatureArray& features);
// The same values, with section bytes read through descriptor (the file the parser's bytes were
// mapped from, at offset 0) where it holds them; -1 reads the parser's bytes only. Sections whose
// counts counted (may be null) holds whole are not read at all.
void extractReading(const PeParser& parser, std::int32_t descriptor, const SectionByteCounts* counted,
                    FeatureArray& features);
}  // namespace Entropy
namespace entryPointSignatures {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace Dissassemble {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace imageBase {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace loadFlags {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace numberOfRVAAndSizes {
void extract(const PeParser& parser, FeatureArray& features);
}
namespace suspiciousSections {
void extract(const PeParser& parser, FeatureArray& features);
}

}  // namespace Kestrival
