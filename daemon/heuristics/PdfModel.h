#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ModelParts.h"

struct PdfDocument;

// The PDF model (type 4): scores the structure of a parsed document, with the name columns of
// whichever tree sub-model is scoring.
class PdfModel : public ModelParts {
 public:
  PdfModel();

  // exportHeader receives the column names of the last row extracted; fileSize is the mapped
  // file's size (its low 32 bits, read as signed, as the models were trained).
  void classify(ModelVerdict& verdict, std::string& exportHeader, std::int32_t preferred, std::uint64_t fileSize,
                std::vector<std::int64_t>* exportRow, const PdfDocument& document, bool exportSwitch, bool exportOnly);
};
