/*
 * Hands the RTF matcher name and its two part names to HashPatternUnit.
 */
#include "engines/units/RtfDatabase.h"

RtfDatabase::RtfDatabase() : HashPatternUnit("RTF", "_rtfm", "_rtfb") {}
