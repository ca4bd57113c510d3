#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"

// What most signature units hold: a hash set and a named matcher, each at the unit path plus
// its part suffix. The hash set comes first wherever both are walked (made, given paths, tested,
// loaded, destroyed); save writes the matcher first. create starts both and answers true
// whatever they answer. A unit with more parts hides these with its own, calling them first.
class HashPatternUnit {
 public:
  HashPatternUnit(const HashPatternUnit&) = delete;
  HashPatternUnit& operator=(const HashPatternUnit&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;
  std::unique_ptr<BinarySignatureMatcher> matcher;

 protected:
  explicit HashPatternUnit(const char* matcherName, const char* hashSuffix = "_pem",
                           const char* matcherSuffix = "_peb");
  ~HashPatternUnit();

 private:
  const char* hashSuffix_;
  const char* matcherSuffix_;
};

// A hash-and-pattern unit with one heuristic model at "_mft", walked after the other two and
// destroyed last.
template <class Model>
class HashPatternModelUnit : public HashPatternUnit {
 public:
  void setPath(const std::string& unitPath) {
    HashPatternUnit::setPath(unitPath);
    model->setPath(unitPath + "_mft");
  }
  bool exists() { return HashPatternUnit::exists() && model->exists(); }
  bool load() { return HashPatternUnit::load() && model->load(); }
  void save() {
    HashPatternUnit::save();
    model->save();
  }

  std::unique_ptr<Model> model;  // "_mft"

 protected:
  explicit HashPatternModelUnit(const char* matcherName)
      : HashPatternUnit(matcherName), model(std::make_unique<Model>()) {}
  ~HashPatternModelUnit() {
    hashSet.reset();
    matcher.reset();
    model.reset();
  }
};
