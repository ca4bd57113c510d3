/*
 * Passes each step of a unit's life on to a hash set and a matcher, whose files share one unit
 * path and differ only in suffix.
 */
#include "units/HashPatternUnit.h"

#include "units/UnitParts.h"

HashPatternUnit::HashPatternUnit(const char* matcherName, const char* hashSuffix, const char* matcherSuffix)
    : hashSet(std::make_unique<HashSignatureDatabase>(UnitParts::kHashGrowthStep)),
      matcher(std::make_unique<BinarySignatureMatcher>(matcherName)),
      hashSuffix_(hashSuffix),
      matcherSuffix_(matcherSuffix) {}

HashPatternUnit::~HashPatternUnit() {
  // Without these resets the members would go in reverse order of declaration, matcher first.
  hashSet.reset();
  matcher.reset();
}

void HashPatternUnit::setPath(const std::string& unitPath) {
  hashSet->setPath(unitPath + hashSuffix_);
  matcher->setPath(unitPath + matcherSuffix_);
}

bool HashPatternUnit::exists() { return hashSet->exists() && matcher->exists(); }

// A hash set that fails to load ends the call, leaving the matcher unloaded.
bool HashPatternUnit::load() { return hashSet->load() && matcher->load(); }

bool HashPatternUnit::create() {
  hashSet->create();
  matcher->create();
  return true;
}

void HashPatternUnit::save() {
  UnitParts::saveMatcher(*matcher);
  hashSet->save();
}
