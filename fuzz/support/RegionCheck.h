#pragma once

// The regions a large image is scanned in lie inside it, ascending and apart, whatever its
// headers claim; sizes past the whole-scan limit are asked of the image's own headers.
#include <cstdint>
#include <cstdlib>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "parsers/pe/PeParser.h"

inline void checkScanRegions(const PeParser& pe) {
  for (uint64_t size : {BinarySignatureMatcher::kWholeScanLimit + 1, uint64_t{3} << 20, uint64_t{1} << 32}) {
    uint64_t end = 0;
    for (const auto& r : BinarySignatureMatcher::chooseRegions(size, &pe)) {
      if (r.length == 0 || r.offset < end || r.offset + r.length > size) abort();
      end = r.offset + r.length + 1;
    }
  }
}
