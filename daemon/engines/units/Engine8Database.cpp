/*
 * Passes each call straight to its one script model, so the model's answers are the unit's own;
 * its files carry the "_mft" suffix.
 */
#include "engines/units/Engine8Database.h"

Engine8Database::Engine8Database() : model(std::make_unique<ScriptModel>()) {}

Engine8Database::~Engine8Database() { model.reset(); }

void Engine8Database::setPath(const std::string& unitPath) { model->setPath(unitPath + "_mft"); }

bool Engine8Database::exists() { return model->exists(); }

bool Engine8Database::load() { return model->load(); }

void Engine8Database::save() { model->save(); }
