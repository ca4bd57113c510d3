#include "engines/units/Engine7Database.h"

#include "engines/units/UnitParts.h"

Engine7Database::Engine7Database()
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>("OLE")),
      model(std::make_unique<DocModel>()) {}

Engine7Database::~Engine7Database() {
  hashSet.reset();
  matcher.reset();
  model.reset();
}

void Engine7Database::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_pem");
  matcher->setPath(unitPath + "_peb");
  model->setPath(unitPath + "_mft");
}

bool Engine7Database::exists() { return hashSet->exists() && matcher->exists() && model->exists(); }

bool Engine7Database::load() { return hashSet->load() && matcher->load() && model->load(); }

bool Engine7Database::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void Engine7Database::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
  model->save();
}
