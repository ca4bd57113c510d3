#pragma once

#include "engines/units/HashPatternUnit.h"
#include "engines/units/HeuristicModels.h"

// The PDF unit ("_pdf"): whole-file hashes ("_pem"), byte patterns named "PDF" ("_peb") and the
// PDF model ("_mft"). Its scan comes with the PDF engine.
class Engine3Database : public HashPatternModelUnit<PdfModel> {
 public:
  Engine3Database();
};
