#include "engines/units/RtfDatabase.h"

#include "engines/units/UnitParts.h"

RtfDatabase::RtfDatabase()
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>("RTF")) {}

RtfDatabase::~RtfDatabase() {
  hashSet.reset();
  matcher.reset();
}

void RtfDatabase::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_rtfm");
  matcher->setPath(unitPath + "_rtfb");
}

bool RtfDatabase::exists() { return hashSet->exists() && matcher->exists(); }

bool RtfDatabase::load() { return hashSet->load() && matcher->load(); }

bool RtfDatabase::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void RtfDatabase::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
}
