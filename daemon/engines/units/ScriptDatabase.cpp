#include "engines/units/ScriptDatabase.h"

#include "engines/units/UnitParts.h"

ScriptDatabase::ScriptDatabase()
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>("Script")) {}

ScriptDatabase::~ScriptDatabase() {
  hashSet.reset();
  matcher.reset();
}

void ScriptDatabase::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_scriptm");
  matcher->setPath(unitPath + "_scriptb");
}

bool ScriptDatabase::exists() { return hashSet->exists() && matcher->exists(); }

bool ScriptDatabase::load() { return hashSet->load() && matcher->load(); }

bool ScriptDatabase::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void ScriptDatabase::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
}
