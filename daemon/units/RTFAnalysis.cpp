#include "units/RTFAnalysis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "units/EmbeddedObjectClasses.h"

namespace {

// Byte classes of the object walk, as the C locale draws them.
enum : uint8_t { kOther = 0, kSpace = 1, kHexDigit = 2 };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[static_cast<size_t>(c)] = kSpace;
  for (int c = '0'; c <= '9'; ++c) classes[static_cast<size_t>(c)] = kHexDigit;
  for (int c = 'a'; c <= 'f'; ++c) classes[static_cast<size_t>(c)] = kHexDigit;
  for (int c = 'A'; c <= 'F'; ++c) classes[static_cast<size_t>(c)] = kHexDigit;
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

constexpr char kHeader[] = "{\\rtf";
constexpr char kObjectData[] = "\\objdata";
constexpr size_t kObjectDataLength = sizeof kObjectData - 1;  // the backslash and 7 letters

// Offsets and lengths of the OLE1 object header, in hex characters of the object's text.
constexpr size_t kMinimumObjectText = 112;
constexpr size_t kClassNameLengthField = 16;
constexpr size_t kClassNameStart = 24;
constexpr size_t kWindowStart = 56;
constexpr uint32_t kWindowLength = 2560;
constexpr uint32_t kMaxClassNameLength = 255;
constexpr uint32_t kMinimumNativeSize = 512;

// Malformed layouts of the text share the first three names; the object checks report one of
// the last four.
constexpr const char* kNames[] = {
    "Potential.RTF.Malformed.a.67820005",     // 3
    "Potential.RTF.Malformed.b.67820008",     // 4
    "Potential.RTF.Malformed.c.67820009",     // 5
    "Potential.RTF.Malformed.d.67820010",     // 6
    "Potential.RTF.Malformed.e.67820011",     // 7
    "Potential.RTF.Maldoc.z.67946922",        // 8
    "Potential.RTF.CVE_2017_11882.67946920",  // 9
    "Potential.RTF.MalMacro.y.67946921",      // 10
    "Potential.RTF.Maldoc.z.67946922",        // 11
    "Potential.RTF.Maldoc.z.67946922",        // 12
    "Potential.RTF.Maldoc.z.67946922",        // 13
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDecimalDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The little-endian 32-bit value of the four bytes that the eight characters at position
// encode. A field cut short by the end of the text is read from the characters that remain,
// as a number of fewer digits, and then swapped all the same.
uint32_t fieldAt(const std::string& text, size_t position) {
  uint32_t value = 0;
  const size_t end = std::min(text.size(), position + 8);
  for (size_t i = position; i < end; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return __builtin_bswap32(value);
}

}  // namespace

RTFAnalysis::~RTFAnalysis() = default;

const char* RTFAnalysis::detectionName(int32_t code) {
  if (code < kBadHeader || code > kFieldOutOfRange) return nullptr;
  return kNames[code - kBadHeader];
}

DetectionList RTFAnalysis::run(const uint8_t* bytes, uint64_t size) {
  DetectionList list;
  int32_t code = checkHeader(bytes, size);
  if (code == kNoFinding) code = scanObjects(bytes, size);
  if (const char* name = detectionName(code)) {
    DetectionRecord record;
    record.clear();
    record.setName(std::wstring(name, name + std::strlen(name)));
    list.append(std::move(record));
  }
  return list;
}

int32_t RTFAnalysis::checkHeader(const uint8_t* bytes, uint64_t size) {
  if (size <= 4 || std::memcmp(bytes, kHeader, 4) != 0) return kNotRtf;
  return bytes[4] == 'f' ? kNoFinding : kBadHeader;
}

int32_t RTFAnalysis::scanObjects(const uint8_t* bytes, uint64_t size) {
  // Only one group's hex text is held at a time.
  std::string text;
  uint64_t i = 0;
  while (i < size) {
    // A backslash with fewer than eight bytes after it ends the walk, so the search need only
    // look where a group can still start.
    if (size < kObjectDataLength + 1 || i > size - kObjectDataLength - 1) return kNoFinding;
    const void* found = ::memmem(bytes + i, size - i, kObjectData, kObjectDataLength);
    if (!found) return kNoFinding;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - bytes);
    if (i + kObjectDataLength >= size) return kNoFinding;

    text.clear();
    uint64_t hexCount = 0, spaceCount = 0, run = 0;
    bool shortRun = false;
    uint64_t j = i + kObjectDataLength;
    for (;;) {
      // Hex digits come in long runs; they are taken a run at a time.
      const uint64_t runStart = j;
      while (j < size && kClasses[bytes[j]] == kHexDigit) ++j;
      text.append(reinterpret_cast<const char*>(bytes) + runStart, j - runStart);
      hexCount += j - runStart;
      run += j - runStart;
      if (j == size) return kNoFinding;  // the group runs to the end of the file
      if (kClasses[bytes[j]] == kOther) break;
      ++spaceCount;
      if (run >= 1 && run <= 4) {
        if (shortRun) return kShortHexRuns;
        shortRun = true;
      }
      run = 0;
      if (j == size - 1) return kNoFinding;
      ++j;
    }
    if (bytes[j] != '}') return kBadGroupEnd;
    if (hexCount % 2 != 0) return kOddHexCount;
    // A group of white space alone has an infinite ratio; an empty one has none.
    if (spaceCount > 0 && (hexCount == 0 || static_cast<double>(spaceCount) / static_cast<double>(hexCount) > 0.3)) {
      return kTooMuchWhiteSpace;
    }
    const int32_t code = analyseObject(text);
    if (code != kObjectClean) return code;
    i = j + 1;
  }
  return kNoFinding;
}

int32_t RTFAnalysis::analyseObject(const std::string& text) {
  const size_t length = text.size();
  if (length < kMinimumObjectText) return kShortHexRuns;
  // The version and format fields at 0 and 8 are read by the format but decide nothing here.
  const uint32_t nameLength = fieldAt(text, kClassNameLengthField);
  if (nameLength > std::min<uint64_t>(length, kMaxClassNameLength)) return kFieldOutOfRange;

  // The stored length counts the name's terminating zero byte. The name may reach past the end
  // of the text; it is cut there, and the native-size test below then reports the object.
  const size_t nameChars = nameLength == 0 ? 0 : 2 * static_cast<size_t>(nameLength) - 2;
  const std::string name =
      decodeHexText(std::string_view(text).substr(kClassNameStart, std::min(nameChars, length - kClassNameStart)));

  // The native size follows the name and two empty length fields (topic and item).
  const size_t nativeSizeField = 2 * static_cast<size_t>(nameLength) + 40;
  if (nativeSizeField >= length) return kFieldOutOfRange;
  const uint32_t nativeSize = fieldAt(text, nativeSizeField);
  if (nativeSize > length) return kFieldOutOfRange;

  const std::string_view window = std::string_view(text).substr(kWindowStart, std::min(nativeSize, kWindowLength));
  size_t mark = std::string::npos;
  if (containsEquationClass(window)) {
    mark = text.find("ffe");
    if (mark == std::string::npos || mark == 0) mark = text.find("FFE");
    if (nativeSize < kMinimumNativeSize) return kShortNativeData;
    if (text.find("45544146494") == std::string::npos) return kEquationExploit;
  } else if (nativeSize < kMinimumNativeSize) {
    return kShortNativeData;
  }

  if (startsWithEquation(name) && name.compare(0, 8, "Equation") != 0) return kEquationExploit;
  if (mark != std::string::npos && mark > 0 && mark + 4 < length && text[mark + 4] != '0') {
    const char c = text[mark + 3];
    if (c == '0' || c == '2' || c == '4' || c == '5') return kEquationExploit;
  }
  if (name.empty() || !isAsciiLetter(static_cast<unsigned char>(name[0]))) return kBadClassName;
  if (isSuspiciousClassName(name) || name.size() < 5) return kSuspiciousClassName;
  if (name.find("MacroEnabled") != std::string::npos) return kMacroDocument;
  if (containsMacroEnabledClass(window)) return kMacroDocument;
  return kObjectClean;
}

std::string decodeHexText(std::string_view text) {
  std::string out;
  if (text.empty() || text.size() % 2 != 0) return out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::string();
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

bool startsWithEquation(const std::string& name) {
  static constexpr char kWord[] = "equation";
  if (name.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (asciiLower(name[i]) != kWord[i]) return false;
  }
  return true;
}

bool isSuspiciousClassName(const std::string& name) {
  if (name.empty()) return false;
  if (isDecimalDigit(static_cast<unsigned char>(name[0]))) return true;
  int switches = 0, digits = 0;
  bool upper = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      if (upper) ++switches, upper = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (!upper) ++switches, upper = true;
    } else if (isDecimalDigit(c)) {
      ++digits;
    } else if (c == '.' || c == '_') {
      --switches;
      upper = true;
    }
  }
  return digits > 3 || switches > 6;
}
