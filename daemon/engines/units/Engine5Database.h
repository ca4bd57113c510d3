#pragma once

#include <memory>
#include <string>

#include "engines/matcher/BinarySignatureMatcher.h"

// The memory-signature unit ("_mems"): a matcher for memory images and one for command lines,
// both unnamed.
class Engine5Database {
 public:
  Engine5Database();
  ~Engine5Database();
  Engine5Database(const Engine5Database&) = delete;
  Engine5Database& operator=(const Engine5Database&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  // False, without starting the command-line matcher's file, when the first file can't start.
  bool create();
  void save();

  std::unique_ptr<BinarySignatureMatcher> matcher;         // "_peb"
  std::unique_ptr<BinarySignatureMatcher> commandMatcher;  // "_peb_cmd"
};
