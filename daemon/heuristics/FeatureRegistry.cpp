/*
 * Holds the ordered list of PE feature extractors with the width of the region each one fills, and
 * looks entries up by position.
 */
#include "heuristics/FeatureRegistry.h"

namespace Kestrival {

// The 18 widths add up to 1750 columns. Laid out in this order, the first group takes columns 0 to
// 17, the second 18 to 20 and the third starts at 21, so changing one width shifts every later
// group.
const std::vector<FeatureRegistry::Entry>& FeatureRegistry::entries() {
  // A function-local static is filled exactly once, before any concurrent reader sees it.
  static const std::vector<Entry> table = {
      {&BasicBaseRelocationTable::extract, "BasicBaseRelocationTable", 18},
      {&BasicBoundImportDirectory::extract, "BasicBoundImportDirectory", 3},
      {&BasicExportTable::extract, "BasicExportTable", 4},
      {&BasicImportTable::extract, "BasicImportTable", 9},
      {&BasicPE::extract, "BasicPE", 78},
      {&BasicPESections::extract, "BasicPESections", 338},
      {&BasicResourceTable::extract, "BasicResourceTable", 184},
      {&BasicTLSTable::extract, "BasicTLSTable", 4},
      {&commercialPackers::extract, "commercialPackers", 1},
      {&Entropy::extract, "Entropy", 4},
      {&entryPointSignatures::extract, "entryPointSignatures", 48},
      {&Dissassemble::extract, "Dissassemble", 1000},
      {&imageBase::extract, "imageBase", 1},
      {&loadFlags::extract, "loadFlags", 1},
      {&numberOfRVAAndSizes::extract, "numberOfRVAAndSizes", 1},
      {&specialImports::extract, "specialImports", 37},
      {&suspiciousSections::extract, "suspiciousSections", 16},
      {&TLS::extract, "TLS", 3},
  };
  return table;
}

// The index is not checked: it must be 0 to 17.
const FeatureRegistry::Entry& FeatureRegistry::entry(std::int32_t index) {
  return entries()[static_cast<std::size_t>(index)];
}

std::string FeatureRegistry::nameOf(std::int32_t index) { return entry(index).name; }

}  // namespace Kestrival
