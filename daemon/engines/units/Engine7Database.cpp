#include "engines/units/Engine7Database.h"

Engine7Database::Engine7Database() : HashPatternModelUnit("OLE") {}
