#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "heuristics/ModelParts.h"
#include "heuristics/VbaOpcodeTables.h"
#include "parsers/VbaStream.h"

// The document model (type 2): scores the p-code histogram of a document's VBA project.
class DocModel : public ModelParts {
 public:
  DocModel();
  ~DocModel();

  // preferred picks the tree sub-model; exportRow (may be null) receives the raw row when
  // exportFeatures is set; exportOnly stops right after that.
  void classify(ModelVerdict& verdict, std::int32_t preferred, std::vector<std::int64_t>* exportRow,
                const std::vector<VbaStream>& streams, bool exportFeatures, bool exportOnly);

 private:
  // One set per tree sub-model: t1, t2, t3, s.
  std::array<VbaOpcodeTables, 4> tables_;
};
