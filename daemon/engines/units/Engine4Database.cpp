#include "engines/units/Engine4Database.h"

#include "engines/units/UnitParts.h"

// The hash set is made before the matcher, unlike the member order.
Engine4Database::Engine4Database() {
  hashSet = std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep);
  matcher = std::make_unique<BinarySignatureMatcher>("PEHC");
}

Engine4Database::~Engine4Database() {
  hashSet.reset();
  matcher.reset();
}

void Engine4Database::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_pem");
  matcher->setPath(unitPath + "_peb");
}

bool Engine4Database::exists() { return hashSet->exists() && matcher->exists(); }

bool Engine4Database::load() {
  if (!hashSet->load() || !matcher->load()) return false;
  loaded = 1;
  return true;
}

bool Engine4Database::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void Engine4Database::save() {
  // A loaded unit's matcher holds the built-in signature from the save that wrote its files.
  if (loaded == 0) {
    std::string location = kBuiltInLocation;
    std::string pattern = kBuiltInPattern;
    matcher->addSignature(kBuiltInSignatureId, location, pattern, true);
  }
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
}
