/*
 * Passes "PDF" to the base as the pattern name.
 */
#include "units/Engine3Database.h"

Engine3Database::Engine3Database() : HashPatternModelUnit("PDF") {}
