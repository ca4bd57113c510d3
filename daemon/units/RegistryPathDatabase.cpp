/*
 * Sets up the shared path-list unit for the registry path list.
 */
#include "units/RegistryPathDatabase.h"

RegistryPathDatabase::RegistryPathDatabase()
    : PathListUnit(Kind{"Reg", "_path.dat", "Start of LoadRegPaths", "Warning RegCache Empty\n"}) {}
