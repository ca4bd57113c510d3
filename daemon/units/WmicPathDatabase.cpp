/*
 * Sets up the shared path-list unit with this unit's names and messages.
 */
#include "units/WmicPathDatabase.h"

WmicPathDatabase::WmicPathDatabase()
    : PathListUnit(Kind{"", "_paths.dat", "Start of LoadWMIcPaths", "Warning WMIcCache Empty\n"}) {}
