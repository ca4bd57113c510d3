#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "units/HashPatternUnit.h"
#include "scanner/core/DetectionList.h"

class NameCache;

// The script unit ("_script"): whole-file hashes of known scripts ("_scriptm") and byte
// patterns named "Script" ("_scriptb"). Its patterns are matched twice, over the script as it
// stands and over its normalised text, in which names, literal splitting and escaping, and
// constant arithmetic no longer make scripts differ. Many threads may scan at once.
class ScriptDatabase : public HashPatternUnit {
 public:
  // The most leading bytes of any script that are evaluated, whatever the caller asks.
  static constexpr uint64_t kEvaluationLimit = 1000000;

  ScriptDatabase();

  // Whole-file hash check, then scanBuffer over the file. descriptor -1 opens the path; the
  // descriptor is never closed. contentSkipped: 0 at the start, 1 for a file of 4 bytes or less
  // and for a white-listed one. flags is not read.
  DetectionList scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options, uint8_t flags,
                     int32_t* contentSkipped, const std::atomic<int32_t>* stop);

  // With option bit 1: the byte patterns over all size bytes, then over the normalised text of
  // the first evaluationLength bytes (at most kEvaluationLimit). Appends to list; always true.
  // path and contentSkipped are not read.
  bool scanBuffer(const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, NameCache& names,
                  const std::wstring& path, uint32_t options, int32_t* contentSkipped, const std::atomic<int32_t>* stop,
                  DetectionList& list);
};
