#include "engines/units/ScriptDatabase.h"

ScriptDatabase::ScriptDatabase() : HashPatternUnit("Script", "_scriptm", "_scriptb") {}
