#pragma once

#include <cstdint>

// One occurrence of a part of a gapped signature, kept in the list of the part's pattern id.
struct PartLink {
  static constexpr uint16_t kNoGap = 0xFFFF;  // a gap bound left open

  uint32_t previousMatchId;  // 0 for a first part
  uint16_t minimumGap;       // kNoGap for none
  uint16_t maximumGap;       // kNoGap for none
  uint32_t matchId;
  int32_t recordOffset;  // record of the signature for its last part, -1 for the others
};
