#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "units/HashPatternUnit.h"
#include "units/HeuristicModels.h"
#include "scanner/core/DetectionList.h"

class NameCache;

// Scans Office compound documents and their macros: hashes, byte patterns and the document model.
// The Office unit ("_ole"): hash set ("_pem"), byte patterns named "OLE" ("_peb") and the
// document model ("_mft").
class Engine7Database : public HashPatternModelUnit<DocModel> {
 public:
  Engine7Database();

  // Whole-file hashes, then (option bit 1) the byte patterns over the file, the compound-file
  // parse, the byte patterns over each VBA stream with its module source decompressed, and the
  // document model over the VBA streams as stored. descriptor -1 opens the file by path, which
  // is also the name the parser traces. settled: 0 at the start, 1 when the file is too small or
  // white-listed. Many threads may scan at once.
  DetectionList scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options, int32_t* settled,
                     const std::atomic<int32_t>* stop, int32_t level);
};
