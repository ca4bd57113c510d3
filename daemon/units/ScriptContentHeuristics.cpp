#include "units/ScriptContentHeuristics.h"

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/DetectionList.h"

namespace {

// Search texts and one verdict name are kept scrambled in the program and revealed per call.
template <size_t N>
struct Scrambled {
  uint8_t bytes[N - 1];
};

template <size_t N>
constexpr Scrambled<N> scramble(const char (&text)[N]) {
  Scrambled<N> out{};
  for (size_t i = 0; i + 1 < N; ++i) out.bytes[i] = static_cast<uint8_t>(text[i]) ^ kScrambleKey[i % 5];
  return out;
}

template <size_t N>
std::string reveal(const Scrambled<N>& scrambled) {
  return unscrambleString(scrambled.bytes, N - 1);
}

template <size_t N>
std::wstring revealWide(const Scrambled<N>& scrambled) {
  return unscrambleToWide(scrambled.bytes, N - 1);
}

// 1: a marker by which an administrator vouches for a script (white-lists it).
constexpr auto kTrustedMarker = scramble("# vexo: trusted script");
constexpr auto kTrustedName = scramble("Potential.AMSI.TrustedScript.a");
// 2: running text as code.
constexpr auto kRunsText = scramble("invoke-expression");
// 3 and 4: a payload decoded from base64 into memory.
constexpr auto kFromBase64 = scramble("FromBase64String(");
constexpr auto kMemoryStream = scramble("MemoryStream");
// 5: the shell object of the script host.
constexpr auto kScriptShell = scramble("WScript.Shell");
// 6 and 7: writing to the registry, copying files.
constexpr auto kRegistryWrite = scramble("regwrite");
constexpr auto kCopyFile = scramble("copyfile");

constexpr size_t kNameLimit = 140;

// A search that skips ahead by whole windows: a script library holds the first letter of most
// search texts every few bytes, where a scan for the first letter stops at each.
bool has(const std::string& text, const std::string& part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The text lower-cased byte by byte as std::tolower does it in the current locale, through a
// table taken once per call rather than one library call per byte.
std::string lowered(const std::string& text) {
  unsigned char table[256];
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(std::tolower(c));
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(table[static_cast<unsigned char>(text[i])]);
  return out;
}

void append(DetectionList& list, const std::wstring& name, int32_t score, uint32_t malwareFlag) {
  DetectionRecord record;
  record.clear();
  record.tag = kSignatureHitTag;
  record.setName(name.substr(0, kNameLimit));
  record.score = score;
  record.verdict = 4;
  record.flags = malwareFlag;
  list.append(std::move(record));
}

}  // namespace

void ScriptContentHeuristics::check(const char* text, uint64_t length, DetectionList& list, int32_t options) {
  if (!text) return;
  // The text ends at its first NUL or at length, whichever comes first: buffers come with a
  // length and need not hold a NUL at all.
  const std::string exact(text, ::strnlen(text, static_cast<size_t>(length)));
  const std::string lower = lowered(exact);
  const bool shortText = length <= 999;

  if (has(lower, reveal(kTrustedMarker))) return append(list, revealWide(kTrustedName), -100, 0);
  if (shortText && has(exact, "DownloadString(") && has(lower, reveal(kRunsText))) {
    return append(list, L"Potential.AMSI.Poweremp.a.67975543", 100, 0);
  }
  if (shortText && has(exact, reveal(kFromBase64)) && has(exact, reveal(kMemoryStream))) {
    return append(list, L"Potential.AMSI.Poweremp.b.67975645", 100, 0);
  }
  if (shortText && has(exact, reveal(kScriptShell)) && has(lower, reveal(kRunsText))) {
    return append(list, L"Potential.AMSI.MaliciousVBS.a.67975646", 100, 0);
  }
  if (has(lower, "lnkfile") && has(lower, "lnkfolder") &&
      (has(lower, reveal(kRegistryWrite)) || (has(lower, reveal(kCopyFile)) && has(lower, "filesystemobj")))) {
    return append(list, L"Potential.AMSI.Houdini.a.67975544", 100, 0);
  }
  if ((options & kDriveEncryptionCheck) && has(lower, "enable-bitlocker") && has(lower, "-passwordprotector")) {
    return append(list, L"Potential.AMSI.SuspiciousBitlockerEncrypt.a.67998100", -100, 0);
  }
  if (has(lower, "win32_processstartup.getobject") && has(lower, "setpropvalue.commandline(\"powershell -e ") &&
      !has(exact, "PowerShell") && !has(exact, "powershell") && !has(exact, "POWERSHELL") &&
      !has(exact, "Powershell") && !has(exact, "powerShell")) {
    return append(list, L"Potential.AMSI.WmiPower.a.67998103", -100, 0x40);
  }
  if (has(lower, "setwindowshookex") && (has(lower, "13") || has(lower, "wh_keyb") || has(lower, "0xd")) &&
      has(lower, "callnexthook")) {
    return append(list, L"Potential.AMSI.KeyloggerPowershell.a.68129731", -100, 0x40);
  }
  if (has(lower, "invoke-empire") || has(lower, "invoke-postexfil") ||
      (has(lower, "lsass") && has(lower, "openprocess") && has(lower, "dump")) || has(lower, "invoke-powerdump") ||
      has(lower, "invoke-shellcode") || has(lower, "bypassuac")) {
    return append(list, L"Potential.AMSI.Poweremp.a.67975543", -100, 0);
  }
}
