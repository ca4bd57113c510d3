#pragma once

#include <cstdint>

// Lookup tables of the one-dimensional fax codes, arranged so that a code is found with one
// table access per 10 white bits or 4 black bits and at most two further small lookups.
struct CcittCode {
  uint16_t run = 0;
  uint8_t bits = 0;  // bits of the lookup window the code uses
  uint8_t kind = 0;  // one of the kinds below
};

enum : uint8_t {
  kCcittTerminating = 0,
  kCcittMakeup = 1,
  kCcittExtended = 2,   // the 00000001 prefix of the long makeup codes: look in the extended table
  kCcittNoCode = 3,     // nothing valid starts here: the row ends
  kCcittMoreBits2 = 4,  // black 0001: look up 2 more bits
  kCcittMoreBits9 = 5,  // black 0000: look up 9 more bits
};

struct CcittTables {
  CcittCode white[1024];     // next 10 bits
  CcittCode blackFirst[16];  // next 4 bits
  CcittCode blackShort[4];   // 2 bits after 0001
  CcittCode blackLong[512];  // 9 bits after 0000
  CcittCode extended[16];    // 4 bits after 00000001
};

const CcittTables& ccittTables();
