/*
 * Runs two independent pattern matchers as one unit, passing each call to the memory matcher and
 * then to the command-line one. exists() and load() stop at the first that answers false.
 */
#include "engines/units/Engine5Database.h"

#include "engines/units/UnitParts.h"

Engine5Database::Engine5Database()
    : matcher(std::make_unique<BinarySignatureMatcher>("")),
      commandMatcher(std::make_unique<BinarySignatureMatcher>("")) {}

Engine5Database::~Engine5Database() {
  matcher.reset();
  commandMatcher.reset();
}

void Engine5Database::setPath(const std::string& unitPath) {
  matcher->setPath(unitPath + "_peb");
  // A unit path of "x_mems" gives "x_mems_peb" and "x_mems_peb_cmd", so the two never share a base
  // name.
  commandMatcher->setPath(unitPath + "_peb_cmd");
}

bool Engine5Database::exists() { return matcher->exists() && commandMatcher->exists(); }

bool Engine5Database::load() { return matcher->load() && commandMatcher->load(); }

bool Engine5Database::create() {
  if (!matcher->create()) return false;
  return commandMatcher->create() != 0;
}

void Engine5Database::save() {
  UnitParts::saveMatcher(*matcher);
  UnitParts::saveMatcher(*commandMatcher);
}
