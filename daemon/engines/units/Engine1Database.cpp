/*
 * Adds two models to the base unit's hash and pattern parts, running each step on the base first
 * and then on both models. setPath() gives each part its own suffix.
 */
#include "engines/units/Engine1Database.h"

Engine1Database::Engine1Database()
    : HashPatternUnit("PE"), peModel(std::make_unique<PeModel>()), byteNetModel(std::make_unique<ByteNetModel>()) {}

Engine1Database::~Engine1Database() {
  hashSet.reset();
  matcher.reset();
  peModel.reset();
  byteNetModel.reset();
}

void Engine1Database::setPath(const std::string& unitPath) {
  HashPatternUnit::setPath(unitPath);
  peModel->setPath(unitPath + "_mft");
  byteNetModel->setPath(unitPath + "_vc");
}

bool Engine1Database::exists() { return HashPatternUnit::exists() && peModel->exists() && byteNetModel->exists(); }

// Stops at the first part that fails; the parts after it are not tried, and those already loaded
// are not undone here.
bool Engine1Database::load() { return HashPatternUnit::load() && peModel->load() && byteNetModel->load(); }

void Engine1Database::save() {
  HashPatternUnit::save();
  peModel->save();
  byteNetModel->save();
}
