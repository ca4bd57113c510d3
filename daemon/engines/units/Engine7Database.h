#pragma once

#include "engines/units/HashPatternUnit.h"
#include "engines/units/HeuristicModels.h"

// The Office unit ("_ole"): hash set ("_pem"), byte patterns named "OLE" ("_peb") and the
// document model ("_mft").
class Engine7Database : public HashPatternModelUnit<DocModel> {
 public:
  Engine7Database();
};
