#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "scanner/core/ScanStageTable.h"

class MalwareFlagTable;
class NameCache;
class SignatureBundle;
struct BundleEntryStream;

// One {path, flag} of a path unit; the flag is the first character of the line's second field,
// kept as it is.
using PathEntry = UnitPath;

// What the registry-path and WMI-command units share: a matcher and a list of paths read from
// hex-encoded bundle lines, which are also kept, scrambled, in the unit's list file.
class PathListUnit {
 public:
  struct Kind {
    const char* matcherName;
    const char* listSuffix;
    const char* startTrace;
    const char* emptyWarning;
  };

  // Key byte of both units' list files.
  static constexpr uint8_t kListKey = 0x5A;

  explicit PathListUnit(const Kind& kind);
  ~PathListUnit();
  PathListUnit(const PathListUnit&) = delete;
  PathListUnit& operator=(const PathListUnit&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  bool load();
  bool create();
  void save();
  // Appends the entry's paths and its non-empty lines to the list file. The first entry of the
  // unit that has such a line starts the file, later ones add to it, so that the file holds the
  // lines of every entry of the generation.
  void loadFromBundle(SignatureBundle& bundle, BundleEntryStream& stream);
  std::vector<PathEntry> paths() const;
  // One hit per matching signature, in the matcher's order; none when suppress is set or stop
  // is raised. Only reads the unit.
  std::vector<BufferHit> scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                    const MalwareFlagTable& flags, int32_t suppress,
                                    const std::atomic<int32_t>& stop) const;

  // Decodes pairs of hex digits (either case) into out; an odd last digit is ignored. False on
  // any other character.
  static bool decodeHex(const std::string& text, std::vector<uint8_t>& out);

  std::unique_ptr<BinarySignatureMatcher> matcher;  // "_peb"
  std::vector<PathEntry> pathList;
  std::string listPath;

 private:
  void addPathLine(const std::string& line);

  Kind kind_;
  bool listStarted_ = false;
};
