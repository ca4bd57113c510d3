#include "engines/units/Engine4Database.h"

Engine4Database::Engine4Database() : HashPatternUnit("PEHC") {}

bool Engine4Database::load() {
  if (!HashPatternUnit::load()) return false;
  loaded = 1;
  return true;
}

void Engine4Database::save() {
  // A loaded unit's matcher holds the built-in signature from the save that wrote its files.
  if (loaded == 0) {
    std::string location = kBuiltInLocation;
    std::string pattern = kBuiltInPattern;
    matcher->addSignature(kBuiltInSignatureId, location, pattern, true);
  }
  HashPatternUnit::save();
}
