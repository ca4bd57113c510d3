/*
 * Owns a hash set, a pattern matcher and a model, and hands each call on to them under file names
 * made from one unit path. setPath() therefore comes before the calls that touch files.
 */
#include "engines/units/Engine3Database.h"

#include "engines/units/UnitParts.h"

Engine3Database::Engine3Database()
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>("PDF")),
      model(std::make_unique<PdfModel>()) {}

Engine3Database::~Engine3Database() {
  hashSet.reset();
  matcher.reset();
  model.reset();
}

void Engine3Database::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_pem");
  matcher->setPath(unitPath + "_peb");
  model->setPath(unitPath + "_mft");
}

bool Engine3Database::exists() { return hashSet->exists() && matcher->exists() && model->exists(); }

bool Engine3Database::load() { return hashSet->load() && matcher->load() && model->load(); }

// The model has no step here; its data is written in save() alone.
bool Engine3Database::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void Engine3Database::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
  model->save();
}
