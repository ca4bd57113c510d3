#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/units/HeuristicModels.h"

// The PE unit ("_pe"): whole-file and section digests, byte patterns named "PE", the PE model
// and the byte-net model. Built and saved (or loaded) on the signature store's thread, then
// only read by scans.
class Engine1Database {
 public:
  Engine1Database();
  ~Engine1Database();
  Engine1Database(const Engine1Database&) = delete;
  Engine1Database& operator=(const Engine1Database&) = delete;

  void setPath(const std::string& unitPath);
  // Never true: the byte-net model is never found on disk.
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_pem"
  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_peb"
  std::unique_ptr<PeModel> peModel;                 // "_mft"
  std::unique_ptr<ByteNetModel> byteNetModel;       // "_vc"
};
