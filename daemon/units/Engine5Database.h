#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "scanner/core/DetectionList.h"

class MalwareFlagTable;
class NameCache;

// Scans memory images and command lines.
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

  // One record per signature that matches a block of process memory (scanMemory) or a process
  // command line (scanCommandLine), in ascending id order; nothing unless option bit 1 is set,
  // and none when bit 18 is or stop is raised. A hit not named "whitelist." sets the verdict
  // word, when given, to 4. settled, when given, is set to 0. Nothing in the daemon calls them
  // yet; they only read the unit.
  DetectionList scanMemory(NameCache& names, const MalwareFlagTable& flags, const uint8_t* buffer, uint64_t length,
                           uint32_t options, int32_t* settled, const std::atomic<int32_t>* stop,
                           int32_t* verdict) const;
  DetectionList scanCommandLine(NameCache& names, const MalwareFlagTable& flags, const uint8_t* buffer, uint64_t length,
                                uint32_t options, int32_t* settled, const std::atomic<int32_t>* stop,
                                int32_t* verdict) const;

  std::unique_ptr<BinarySignatureMatcher> matcher;         // "_peb"
  std::unique_ptr<BinarySignatureMatcher> commandMatcher;  // "_peb_cmd"
};
