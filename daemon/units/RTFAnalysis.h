#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/core/DetectionList.h"

// Rule-based inspection of the objects embedded in an RTF document: every objdata group is
// checked for the layout of its hexadecimal text, and the OLE1 object header that the text
// holds is decoded and searched for the marks of equation-editor exploits and of macro-enabled
// documents. At most one finding per document, the first in document order. It reads no
// signature data and keeps no state; a scan makes one per call.
class RTFAnalysis {
 public:
  // Verdict codes; 0 and 1 are no finding, 2 means the bytes are not an RTF document.
  enum Code : int32_t {
    kObjectClean = 0,
    kNoFinding = 1,
    kNotRtf = 2,
    kBadHeader = 3,
    kShortHexRuns = 4,
    kOddHexCount = 5,
    kTooMuchWhiteSpace = 6,
    kBadGroupEnd = 7,
    kShortNativeData = 8,
    kEquationExploit = 9,
    kMacroDocument = 10,
    kSuspiciousClassName = 11,
    kBadClassName = 12,
    kFieldOutOfRange = 13,
  };

  RTFAnalysis() = default;
  virtual ~RTFAnalysis();

  // At most one record, named after the verdict code (tag 0, the other fields zero).
  DetectionList run(const uint8_t* bytes, uint64_t size);
  // 1 for an RTF header, 2 when not RTF, 3 for a malformed one.
  int32_t checkHeader(const uint8_t* bytes, uint64_t size);
  int32_t scanObjects(const uint8_t* bytes, uint64_t size);
  // The verdict code of one object's hex text.
  int32_t analyseObject(const std::string& text);

  // The detection name of a code, or null for the codes that report nothing.
  static const char* detectionName(int32_t code);
};

// Pairs of hex digits to bytes; an empty or odd-length text, or one with a character that is not
// a hex digit, gives an empty result.
std::string decodeHexText(std::string_view text);
// The first eight characters, ASCII-lowered, are "equation".
bool startsWithEquation(const std::string& name);
// Digits up front, more than three digits, or a case that flips too often.
bool isSuspiciousClassName(const std::string& name);
