#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"

// The PE-heuristics unit ("_pehc"): byte patterns named "PEHC" and a hash set. A freshly built
// unit gains its built-in entry-point signature (id 2) when saved; a loaded one has it already.
class Engine4Database {
 public:
  static constexpr int32_t kBuiltInSignatureId = 2;
  static constexpr const char* kBuiltInLocation = "EOF-10000,10000";
  static constexpr const char* kBuiltInPattern = "833C24FE{0-40}77FE{0-40}8D6424CC{0-80}83ECDC";

  Engine4Database();
  ~Engine4Database();
  Engine4Database(const Engine4Database&) = delete;
  Engine4Database& operator=(const Engine4Database&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_peb"
  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_pem"
  int32_t loaded = 0;                               // 1 after a successful load
};
