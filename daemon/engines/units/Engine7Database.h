#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/units/HeuristicModels.h"

// The Office unit ("_ole"): hash set, byte patterns named "OLE" and the document model.
class Engine7Database {
 public:
  Engine7Database();
  ~Engine7Database();
  Engine7Database(const Engine7Database&) = delete;
  Engine7Database& operator=(const Engine7Database&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_pem"
  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_peb"
  std::unique_ptr<DocModel> model;                  // "_mft"
};
