#pragma once

#include <cstdint>

// Head of a patch bundle's "INFO" member (24 bytes, little-endian words): the header words of
// the bundle the patch applies to, then those of the bundle it produces.
struct PatchInfoHeader {
  static constexpr uint32_t kSize = 24;

  uint32_t fromFv1 = 0;
  uint32_t fromFv2 = 0;
  uint32_t fromFts = 0;
  uint32_t toFv1 = 0;
  uint32_t toFv2 = 0;
  uint32_t toFts = 0;
};
