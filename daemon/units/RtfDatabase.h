#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "units/HashPatternUnit.h"
#include "scanner/core/DetectionList.h"

class NameCache;

// The RTF unit ("_rtf"): whole-file hashes ("_rtfm") and byte patterns named "RTF" ("_rtfb"),
// followed by the analysis of the document's embedded objects, which needs no signature data.
class RtfDatabase : public HashPatternUnit {
 public:
  RtfDatabase();

  // Hash records (a white-listed file ends the scan with its one record), pattern records
  // whatever option bit 1 says (bit 18 suppresses them), then at most one analysis record.
  // descriptor -1 opens the file by path; the unit never closes a descriptor it was given.
  // contentSkipped, when given, is 1 for a file of at most 4 bytes or a white-listed one. The
  // flags byte is not read. Many threads may scan at once.
  DetectionList scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options, uint8_t flags,
                     int32_t* contentSkipped, const std::atomic<int32_t>* stop);
};
