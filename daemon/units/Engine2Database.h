#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "units/HashPatternUnit.h"
#include "scanner/core/DetectionList.h"

class NameCache;
struct FileScanRequest;

// Scans any file's bytes: whole-file hashes and byte patterns, with or without its type tags.
// The generic content unit. Every generation has two: "_unk", scanned with the file's type
// tags, and "_any", scanned with none; they share code, not data. Hash set "_pem", byte
// patterns named "Raw" "_peb".
class Engine2Database : public HashPatternUnit {
 public:
  Engine2Database();

  // Whole-file hash check, then (option bit 1) the byte patterns, then the YARA readiness step.
  // descriptor -1 reads the file by the request's path. settled: 0 at the start, 1 when the file
  // is too small, whitelisted, or fully scanned without a stop. Many threads may scan at once.
  DetectionList scan(int32_t descriptor, NameCache& names, const FileScanRequest& request, int32_t* settled,
                     const std::atomic<int32_t>* stop, const std::set<std::string>& tags);

  // The byte patterns only, over a buffer; appends to list and returns 1. label is not used.
  int32_t scanBuffer(const uint8_t* buffer, uint32_t length, NameCache& names, const std::wstring& label,
                     uint32_t options, const std::atomic<int32_t>* stop, const std::set<std::string>& tags,
                     DetectionList& list);
};
