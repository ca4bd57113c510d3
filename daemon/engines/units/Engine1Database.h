#pragma once

#include <memory>
#include <string>

#include "engines/units/HashPatternUnit.h"
#include "engines/units/HeuristicModels.h"

// The PE unit ("_pe"): whole-file and section digests ("_pem"), byte patterns named "PE"
// ("_peb"), the PE model and the byte-net model. Built and saved (or loaded) on the signature
// store's thread, then only read by scans.
class Engine1Database : public HashPatternUnit {
 public:
  Engine1Database();
  ~Engine1Database();

  void setPath(const std::string& unitPath);
  // Never true: the byte-net model is never found on disk.
  bool exists();
  bool load();
  void save();

  std::unique_ptr<PeModel> peModel;            // "_mft"
  std::unique_ptr<ByteNetModel> byteNetModel;  // "_vc"
};
