#pragma once

#include "engines/units/HashPatternUnit.h"

// The RTF unit ("_rtf"): whole-file hashes ("_rtfm") and byte patterns named "RTF" ("_rtfb").
// Its scan comes with the RTF engine.
class RtfDatabase : public HashPatternUnit {
 public:
  RtfDatabase();
};
