#pragma once

#include <cstdint>
#include <string>

// One 260-byte record of "INFO" after its head: a zero-terminated member name in 256 bytes and
// the operation that rebuilds it.
struct PatchInfoRecord {
  static constexpr uint32_t kSize = 260;
  static constexpr uint32_t kNameField = 256;

  enum Operation : int32_t {
    kWhole = 0,      // the member is carried whole
    kDelta = 2,      // the member is a BSDIFF40 delta against the installed member
    kSignature = 3,  // the member is the new bundle's signature block
  };

  std::string name;
  int32_t operation = kWhole;
};
