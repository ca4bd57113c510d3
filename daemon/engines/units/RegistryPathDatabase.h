#pragma once

#include "engines/units/PathListUnit.h"

// The registry-path unit ("_registry"): matcher "Reg" and the registry path list, kept in
// "_path.dat".
class RegistryPathDatabase : public PathListUnit {
 public:
  RegistryPathDatabase();
};
