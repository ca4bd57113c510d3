#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "units/HashPatternUnit.h"
#include "scanner/core/DetectionList.h"

// Scans PE executables for entry-point and section heuristics.
// The PE-heuristics unit ("_pehc"): byte patterns named "PEHC" ("_peb") and a hash set
// ("_pem"). A freshly built unit gains its built-in entry-point signature (id 2) when saved; a
// loaded one has it already.
class Engine4Database : public HashPatternUnit {
 public:
  static constexpr int32_t kBuiltInSignatureId = 2;
  static constexpr const char* kBuiltInLocation = "EOF-10000,10000";
  static constexpr const char* kBuiltInPattern = "833C24FE{0-40}77FE{0-40}8D6424CC{0-80}83ECDC";

  // Verdict names, each ending in its signature id.
  static constexpr const wchar_t* kEntryPointVerdict = L"Virus.Win32.Virut.Emce.6924925";
  static constexpr const wchar_t* kSectionVerdicts[5] = {
      L"Virus.Win32.Xpaj.A.11428947", L"Virus.Win32.Xpaj.Gen.11428948", L"Virus.Win32.Xpaj.GenA.11428949",
      L"Virus.Win32.Xpaj.GenB.11428950", L"Virus.Win32.Xpaj.GenC.11428951"};

  Engine4Database();

  bool load();
  void save();

  // Patterns over a 32-bit PE image; when the built-in signature hits, the entry-point walk;
  // then the section checks. descriptor -1 reads the file by path. settled: 0 at the start, 1 at
  // the end unless a stop cut the walk short; also 1 for a file too small or not a PE32 image.
  // Many threads may scan at once.
  DetectionList scan(int32_t descriptor, const std::wstring& path, uint32_t options, int32_t* settled,
                     const std::atomic<int32_t>* stop);

  int32_t loaded = 0;  // 1 after a successful load
};
