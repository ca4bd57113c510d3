#pragma once

#include <cstdint>
#include <string>

// A hit resolved to its signature record, waiting for its location and rolling checks.
struct SignatureHit {
  std::string location;
  uint32_t signatureId = 0;
  uint32_t rollingId = 0;
  int64_t offset = 0;  // of the signature's first byte, from the start of the whole buffer
};
