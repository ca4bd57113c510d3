#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/units/HeuristicModels.h"

// The PDF unit ("_pdf"): whole-file hashes, byte patterns named "PDF" and the PDF model. Its
// scan comes with the PDF engine.
class Engine3Database {
 public:
  Engine3Database();
  ~Engine3Database();
  Engine3Database(const Engine3Database&) = delete;
  Engine3Database& operator=(const Engine3Database&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_pem"
  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_peb"
  std::unique_ptr<PdfModel> model;                  // "_mft"
};
