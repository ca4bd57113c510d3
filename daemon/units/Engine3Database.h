#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "units/HashPatternUnit.h"
#include "units/HeuristicModels.h"
#include "scanner/core/DetectionList.h"

class NameCache;
class ScriptDatabase;

// Scans PDF documents: whole-file hashes, byte patterns and the PDF model.
// The PDF unit ("_pdf"): whole-file hashes ("_pem"), byte patterns named "PDF" ("_peb") and the
// PDF model ("_mft").
class Engine3Database : public HashPatternModelUnit<PdfModel> {
 public:
  // Only the first bytes of a file are parsed; streams past them are neither decoded nor
  // handed to the script engine, while hashing and whole-file matching still cover them.
  static constexpr uint64_t kParseLength = 2000000;
  // A script stream is evaluated over at most this many bytes, as a script file is.
  static constexpr uint64_t kScriptEvaluationLength = 1000000;

  Engine3Database();

  // Hash lookup, whole-file patterns (option bit 1), parse, the stream pass (decoded streams are
  // pattern-matched; script streams go to the script unit) and the PDF model, in that order.
  // descriptor -1 opens path. contentSkipped: 0 at the start, 1 when the file is too small or
  // white-listed. scriptUnit may be absent. Many threads may scan at once.
  DetectionList scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options, uint8_t flags,
                     int32_t* contentSkipped, const std::atomic<int32_t>* stop, ScriptDatabase* scriptUnit,
                     int32_t preferred);

  // Where the stream pass hands a script stream: its bytes, the length to evaluate, and the
  // list the hits go to.
  using ScriptHandOff =
      std::function<void(const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, DetectionList& list)>;
  // scan with the hand-off given instead of the script unit's.
  DetectionList scan(int32_t descriptor, NameCache& names, const std::wstring& path, uint32_t options,
                     int32_t* contentSkipped, const std::atomic<int32_t>* stop, int32_t preferred,
                     const ScriptHandOff& handOff);
};
