#pragma once

#include "engines/units/PathListUnit.h"

// The WMI-command unit ("_wmic"): an unnamed matcher and the WMI command path list, kept in
// "_paths.dat".
class WmicPathDatabase : public PathListUnit {
 public:
  WmicPathDatabase();
};
