#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/rules/TechniqueTriple.h"

// Kinds of hit carried in DetectionRecord::tag.
constexpr int32_t kSignatureHitTag = 0;
constexpr int32_t kModelVerdictTag = -1;
constexpr int32_t kGenericDetectionTag = 0x40000000;

// Verdict bytes of a record.
constexpr uint8_t kNotDetected = 0;
constexpr uint8_t kDetected = 2;

// Bits of DetectionRecord::flags that the scanner gives meaning to; others are carried along.
constexpr uint32_t kFlagSecondRank = 0x2;
constexpr uint32_t kFlagAllDetections = 0x8;
constexpr uint32_t kFlagScanComplete = 0x10;
constexpr uint32_t kFlagWhitelisted = 0x40;
constexpr uint32_t kFlagOwnKind = 0x80;
constexpr uint32_t kFlagCategory1 = 0x100;
constexpr uint32_t kFlagCategory2 = 0x200;
constexpr uint32_t kFlagCategory3 = 0x400;
constexpr uint32_t kFlagCategory4 = 0x800;
constexpr uint32_t kFlagOnAccessOnly = 0x2000;

// Capacity of a verdict name, its NUL included.
constexpr size_t kDetectionNameCapacity = 150;

// One hit of a file engine. A plain value: the scanner, the engines and the service core copy it
// freely, and the first detection of a file travels on into the detection handling.
struct DetectionRecord {
  int32_t tag = kSignatureHitTag;
  wchar_t name[kDetectionNameCapacity] = {};
  int32_t score = 0;
  uint8_t verdict = kNotDetected;
  uint32_t flags = 0;
  std::vector<TechniqueTriple> mitreTriples;

  // A signature hit as the engines create it: score 100, or -100 for a "whitelist." name.
  static DetectionRecord forSignature(std::wstring_view name, uint32_t flags = 0);

  // Stores the name, cut to 149 characters.
  void setName(std::wstring_view text);
  std::wstring_view nameView() const;
  bool hasName() const { return name[0] != 0; }

  // Every field zero.
  void clear();

  bool operator==(const DetectionRecord&) const = default;
};
