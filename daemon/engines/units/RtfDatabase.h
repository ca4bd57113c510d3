#pragma once

#include <memory>
#include <string>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"

// The RTF unit ("_rtf"): whole-file hashes and byte patterns named "RTF". Its scan comes with
// the RTF engine.
class RtfDatabase {
 public:
  RtfDatabase();
  ~RtfDatabase();
  RtfDatabase(const RtfDatabase&) = delete;
  RtfDatabase& operator=(const RtfDatabase&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();

  std::unique_ptr<HashSignatureDatabase> hashSet;   // "_rtfm"
  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_rtfb"
};
