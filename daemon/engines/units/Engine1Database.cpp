#include "engines/units/Engine1Database.h"

#include "engines/units/UnitParts.h"

Engine1Database::Engine1Database()
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>("PE")),
      peModel(std::make_unique<PeModel>()),
      byteNetModel(std::make_unique<ByteNetModel>()) {}

Engine1Database::~Engine1Database() {
  hashSet.reset();
  matcher.reset();
  peModel.reset();
  byteNetModel.reset();
}

void Engine1Database::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + "_pem");
  matcher->setPath(unitPath + "_peb");
  peModel->setPath(unitPath + "_mft");
  byteNetModel->setPath(unitPath + "_vc");
}

bool Engine1Database::exists() {
  return hashSet->exists() && matcher->exists() && peModel->exists() && byteNetModel->exists();
}

bool Engine1Database::load() {
  if (!hashSet->load() || !matcher->load() || !peModel->load()) return false;
  return byteNetModel->load();
}

bool Engine1Database::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void Engine1Database::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
  peModel->save();
  byteNetModel->save();
}
