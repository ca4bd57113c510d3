#pragma once

// Where a PE image's sections and entry point lie in the file, as the matcher places them:
// raw offsets rounded down to the file alignment, section spans to the section alignment.
#include <cstdint>

#include "parsers/pe/PeParser.h"

namespace pe_raw_layout {

inline uint64_t roundDown(uint64_t v, uint64_t a) { return a ? v / a * a : v; }
inline uint64_t roundUp(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// The file alignment, 512 where the header gives none.
inline uint64_t fileAlignmentOr512(const PeParser& pe) { return pe.fileAlignment() ? pe.fileAlignment() : 512; }

// File offset of the entry point in the first section with raw data below dataSize whose
// aligned span holds it; false when no section does.
inline bool entryPointRaw(const PeParser& pe, uint64_t dataSize, uint64_t& raw) {
  const uint64_t e = pe.addressOfEntryPoint();
  const uint64_t A = pe.sectionAlignment();
  const uint64_t F = fileAlignmentOr512(pe);
  for (int32_t k = 0; k < pe.sectionCount; ++k) {
    const PeSectionHeader s = pe.section(k);
    if (s.sizeOfRawData == 0) continue;
    const uint64_t start = roundDown(s.pointerToRawData, F);
    const uint64_t va = roundDown(s.virtualAddress, A);
    if (start < dataSize && va <= e && e < va + roundUp(s.virtualSize, A)) {
      raw = start + e - va;
      return true;
    }
  }
  return false;
}

}  // namespace pe_raw_layout
